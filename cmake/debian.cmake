# What `make install` puts beside the programs on POSIX systems, and the
# Debian package that `make deb` builds from the same install rules (cpack
# in the build folder).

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

install(FILES README.md LICENSE packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# patchtools_VERSION_amd64.deb (the architecture is dpkg's), installing under
# /usr; the library dependencies come from dpkg-shlibdeps (package dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME patchtools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "patchtools maintainers <maintainers@patchtools.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "make, apply and list byte-level patches between versions of large files")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "patchmake compares two versions of a file (a disk image, a database,\n\
firmware) block by block and writes a patch of the differing bytes;\n\
patchapply applies it in place or into a new file and prints the result's\n\
CRC-32, which it can also check against the target's; patchlist prints a\n\
patch as hexadecimal text.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
