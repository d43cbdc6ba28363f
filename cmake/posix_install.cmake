# What `make install` puts beside the programs on POSIX systems; the Debian
# package (debian/, built by `make deb`) installs through the same rules.

# The manual pages, compressed as Debian ships them; man reads them so under
# any prefix.
include(${PROJECT_SOURCE_DIR}/cmake/man_pages.cmake)
patchtools_man_pages(gzip)
foreach(page ${PATCHTOOLS_MAN_PAGES})
  string(REGEX REPLACE ".*\\.([0-9])\\.gz$" "\\1" section ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# Bash completion, loaded by bash-completion when a command is first
# completed, so each file bears its program's name: each of
# packaging/bash-completion/{patchmake,patchapply,patchlist} that exists.
# Looked for when installing, so that one added later needs no new
# configuration.
install(CODE "set(patchtools_completions \"${PROJECT_SOURCE_DIR}/packaging/bash-completion\")
set(patchtools_completions_to \"${CMAKE_INSTALL_DATADIR}/bash-completion/completions\")")
install(CODE [[
  foreach(program patchmake patchapply patchlist)
    if(EXISTS "${patchtools_completions}/${program}")
      file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${patchtools_completions_to}"
           TYPE FILE FILES "${patchtools_completions}/${program}")
    endif()
  endforeach()
]])

install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
