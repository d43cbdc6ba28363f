# cmake -DCC=... -DSOURCE=... -DSCRATCH=... -P dropin.cmake: the device
# applier's two files copied into a folder of their own beside a firmware's
# file that uses them, and built there with no include path, in each of its
# builds; the full one is run.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
file(COPY ${SOURCE}/lib/device/pt_device.c ${SOURCE}/lib/device/pt_device.h
  ${SOURCE}/tests/device/firmware.c DESTINATION ${SCRATCH})
set(flags -std=c99 -Wall -Wextra -Wpedantic -Werror)
foreach(define "" -DPTD_CRC_BITWISE -DPTD_CLASSIC_ONLY)
  execute_process(COMMAND ${CC} ${flags} ${define} -o firmware pt_device.c firmware.c
    WORKING_DIRECTORY ${SCRATCH} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the device applier does not build on its own (${define})")
  endif()
  execute_process(COMMAND ${SCRATCH}/firmware RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the firmware's apply failed (${define}): ${status}")
  endif()
endforeach()
