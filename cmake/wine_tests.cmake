# The end-to-end tests of the Windows build run the .exe files through Wine,
# in a Wine prefix of the build folder's own, with one Wine server for the
# whole run (see wine_session.sh). No display is needed: the Mono and Gecko
# installers are switched off.
set(WINE_ENVIRONMENT
  WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
  WINEDEBUG=-all
  "WINEDLLOVERRIDES=mscoree,mshtml="
  # Wine reads the command line in the locale's character set.
  LC_ALL=C.UTF-8
  PATCHTOOLS_WINE=${CMAKE_CROSSCOMPILING_EMULATOR})

# Windows refuses to write a read-only file even to an administrator, but
# Wine leaves that to the file's Unix permissions, which root overrides. Run
# as root, Wine and everything it starts go without that override.
set(WINE_LAUNCHER)
execute_process(COMMAND id -u OUTPUT_VARIABLE PATCHTOOLS_UID OUTPUT_STRIP_TRAILING_WHITESPACE)
if(PATCHTOOLS_UID STREQUAL "0")
  set(WINE_LAUNCHER setpriv --inh-caps=-dac_override,-dac_read_search
                            --bounding-set=-dac_override,-dac_read_search)
endif()

set(WINE_SESSION ${PROJECT_SOURCE_DIR}/cmake/wine_session.sh)
add_test(NAME wine_start COMMAND ${WINE_LAUNCHER} sh ${WINE_SESSION} start)
add_test(NAME wine_stop COMMAND sh ${WINE_SESSION} stop)
set_tests_properties(wine_start PROPERTIES
  ENVIRONMENT "${WINE_ENVIRONMENT}" FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(wine_stop PROPERTIES
  ENVIRONMENT "${WINE_ENVIRONMENT}" FIXTURES_CLEANUP wine)

list(JOIN WINE_LAUNCHER " " WINE_LAUNCHER_TEXT)
list(APPEND E2E_ENVIRONMENT
  ${WINE_ENVIRONMENT}
  "PATCHTOOLS_RUNNER=${WINE_LAUNCHER_TEXT} ${CMAKE_CROSSCOMPILING_EMULATOR}")
set(E2E_FIXTURES wine)
