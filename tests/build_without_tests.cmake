# A build configured without its tests: ctest there must fail and say why, not pass on no test.
#   cmake -DSOURCE=DIR -DSCRATCH=PREFIX -DGENERATOR=NAME [-DOPENSSL_ROOT_DIR=DIR] -P this file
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
          -DOPENSSL_RNG_TESTS=OFF -DOPENSSL_RNG_BENCH=OFF ${openssl}
  RESULT_VARIABLE configured OUTPUT_VARIABLE configure_output ERROR_VARIABLE configure_output)
if(NOT configured EQUAL 0)
  file(REMOVE_RECURSE "${SCRATCH}")
  message(FATAL_ERROR "configuring without the tests failed: ${configure_output}")
endif()
execute_process(
  COMMAND ${CMAKE_CTEST_COMMAND} --test-dir "${SCRATCH}" --output-on-failure
  RESULT_VARIABLE tested OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE "${SCRATCH}")
if(tested EQUAL 0)
  message(FATAL_ERROR "ctest passed in a build without tests: ${output}")
endif()
if(NOT output MATCHES "this build has no tests")
  message(FATAL_ERROR "ctest failed without saying why: ${output}")
endif()
