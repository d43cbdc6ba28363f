# What the Windows build adds to each program: the application manifest as
# a resource, and a zip of the three programs with the README, the licence
# and the manual pages.

# The manifest does two things. Its UTF-8 active code page lets the 8-bit
# names that go to CreateFileA reach files outside the ANSI code page. Its
# execution level keeps Windows from asking to elevate 32-bit programs whose
# names contain "patch", as it would without one.
function(patchtools_windows_program target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/patchtools_manifest.rc)
endfunction()
foreach(program patchmake patchapply patchlist)
  patchtools_windows_program(${program})
endforeach()
set_source_files_properties(${PROJECT_SOURCE_DIR}/platform/patchtools_manifest.rc
  PROPERTIES OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/platform/patchtools.manifest)

install(FILES README.md LICENSE DESTINATION .)

# The manual pages as plain text with CR LF line ends, rendered by mandoc.
find_program(PATCHTOOLS_MANDOC mandoc)
if(NOT PATCHTOOLS_MANDOC)
  message(FATAL_ERROR "mandoc (Debian package mandoc) renders the manual pages for the zip")
endif()
include(${PROJECT_SOURCE_DIR}/cmake/man_pages.cmake)
patchtools_man_pages(text)
install(FILES ${PATCHTOOLS_MAN_PAGES} DESTINATION .)

# `cpack` in the build folder: patchtools-win32.zip (patchtools-win64.zip
# from the 64-bit build) with the three .exe files, README.md, LICENSE and
# the manual pages as text (patchmake.txt, patchapply.txt, patchlist.txt,
# patchformat.txt) at its top level.
set(CPACK_GENERATOR ZIP)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_PACKAGE_FILE_NAME patchtools-win64)
else()
  set(CPACK_PACKAGE_FILE_NAME patchtools-win32)
endif()
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
