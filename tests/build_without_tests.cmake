# A build configured without its tests, by OPTION=OFF: it has no tests at all (CMake's
# convention), and `ctest --no-tests=error` there fails and says so.
#   cmake -DSOURCE=DIR -DSCRATCH=PREFIX -DGENERATOR=NAME -DOPTION=NAME [-DOPENSSL_ROOT_DIR=DIR]
#         -P this file
# The build goes into a directory of its own, PREFIX-XXXXXX, so that two runs of the suite at
# once in one build tree never configure into each other's.
execute_process(COMMAND mktemp -d "${SCRATCH}-XXXXXX" RESULT_VARIABLE made
                OUTPUT_VARIABLE SCRATCH OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "cannot make a scratch directory beside ${SCRATCH}")
endif()
set(openssl)
if(OPENSSL_ROOT_DIR)
  set(openssl "-DOPENSSL_ROOT_DIR=${OPENSSL_ROOT_DIR}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${SCRATCH}" -G "${GENERATOR}"
          -D${OPTION}=OFF -DOPENSSL_RNG_BENCH=OFF ${openssl}
  RESULT_VARIABLE configured OUTPUT_VARIABLE configure_output ERROR_VARIABLE configure_output)
if(NOT configured EQUAL 0)
  file(REMOVE_RECURSE "${SCRATCH}")
  message(FATAL_ERROR "configuring with ${OPTION}=OFF failed: ${configure_output}")
endif()
execute_process(
  COMMAND ${CMAKE_CTEST_COMMAND} --test-dir "${SCRATCH}" --show-only
  RESULT_VARIABLE listed OUTPUT_VARIABLE listing ERROR_VARIABLE listing)
execute_process(
  COMMAND ${CMAKE_CTEST_COMMAND} --test-dir "${SCRATCH}" --no-tests=error
  RESULT_VARIABLE tested OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE "${SCRATCH}")
if(NOT listed EQUAL 0 OR NOT listing MATCHES "Total Tests: 0")
  message(FATAL_ERROR "a build with ${OPTION}=OFF has tests: ${listing}")
endif()
if(tested EQUAL 0 OR NOT output MATCHES "No tests were found")
  message(FATAL_ERROR "ctest --no-tests=error did not fail for want of tests: ${output}")
endif()
