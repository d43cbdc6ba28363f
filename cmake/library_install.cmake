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
install(FILES docs/library.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Python module, where Debian's python3 finds modules under a prefix.
install(FILES python/patchtools/__init__.py
  DESTINATION lib/python3/dist-packages/patchtools)
