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

# The bash completion, under each program's name: bash-completion loads a
# command's completion from the file of its name when first needed.
foreach(program patchmake patchapply patchlist)
  install(FILES packaging/bash-completion/patchtools
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${program})
endforeach()

# The README and the documents it links to, in the tree's own layout, so
# that every link between them leads somewhere where they are installed
# (scripts/check_doc_links.py); the library's page comes with the library.
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/programs.md docs/patch_format.md docs/performance.md
  docs/internals.md docs/web.md docs/web-page.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
