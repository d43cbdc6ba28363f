# What `make install` (and the Debian packages) put for libpatchtools: the
# shared library with its soname links, the static library, the header, a
# pkg-config file and a CMake package (find_package(patchtools) gives
# patchtools::patchtools).
include(CMakePackageConfigHelpers)

target_include_directories(patchtools INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_include_directories(patchtools_static INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(patchtools_static PROPERTIES EXPORT_NAME patchtools_static)

# What a program linked with libpatchtools.a needs besides: the C++ run
# time of the file calls (the libraries the C++ compiler links and the C
# compiler does not: libstdc++ and libm with GCC) and libm, which the
# library calls itself. A C program's link names none of them, so the
# installed static target and the .pc file's Libs.private name them all.
# Installed only: in this build CMake links the static library's users as
# C++ already, and the Windows programs choose their own run time.
set(PATCHTOOLS_STATIC_LIBS ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
if(PATCHTOOLS_STATIC_LIBS AND CMAKE_C_IMPLICIT_LINK_LIBRARIES)
  list(REMOVE_ITEM PATCHTOOLS_STATIC_LIBS ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
endif()
list(APPEND PATCHTOOLS_STATIC_LIBS m)
list(REMOVE_DUPLICATES PATCHTOOLS_STATIC_LIBS)
set(PATCHTOOLS_PC_LIBS_PRIVATE "")
foreach(library ${PATCHTOOLS_STATIC_LIBS})
  target_link_libraries(patchtools_static INTERFACE $<INSTALL_INTERFACE:${library}>)
  if(IS_ABSOLUTE "${library}" OR library MATCHES "^-")
    string(APPEND PATCHTOOLS_PC_LIBS_PRIVATE " ${library}")
  else()
    string(APPEND PATCHTOOLS_PC_LIBS_PRIVATE " -l${library}")
  endif()
endforeach()
string(STRIP "${PATCHTOOLS_PC_LIBS_PRIVATE}" PATCHTOOLS_PC_LIBS_PRIVATE)
install(TARGETS patchtools patchtools_static EXPORT patchtoolsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/patchtools.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(PATCHTOOLS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/patchtools)
install(EXPORT patchtoolsTargets NAMESPACE patchtools::
  DESTINATION ${PATCHTOOLS_CMAKE_DIR})
configure_package_config_file(packaging/cmake/patchtoolsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/patchtoolsConfig.cmake
  INSTALL_DESTINATION ${PATCHTOOLS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/patchtoolsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/patchtoolsConfig.cmake
  ${PROJECT_BINARY_DIR}/patchtoolsConfigVersion.cmake
  DESTINATION ${PATCHTOOLS_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so that the prefix
# given to `cmake --install --prefix` (which `make install` uses) holds,
# and a DESTDIR tree can be used as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "patchtools.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
file(RELATIVE_PATH PATCHTOOLS_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(packaging/pkgconfig/patchtools.pc.in
  ${PROJECT_BINARY_DIR}/patchtools.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/patchtools.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES docs/library.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# The device applier is two source files that a firmware's tree takes as
# they are, built by the firmware's own cross compiler: sources to copy, not
# a header of this machine's library, so beside the other shared data.
install(FILES lib/device/pt_device.c lib/device/pt_device.h
  DESTINATION ${CMAKE_INSTALL_DATADIR}/patchtools/device)

# The Python module, where Debian's python3 finds modules under a prefix.
install(FILES python/patchtools/__init__.py
  DESTINATION lib/python3/dist-packages/patchtools)
