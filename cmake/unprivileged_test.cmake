# sandock_add_unprivileged_test(NAME <name> TARGET <gtest executable> FILTER <gtest filter>)
# Registers one gtest case that needs a user whom file permissions stop: run as root (CI), it runs as
# "nobody" through setpriv. Without setpriv the case is not registered (it still runs in the suite).
find_program(SANDOCK_SETPRIV setpriv)
function(sandock_add_unprivileged_test)
  cmake_parse_arguments(ARG "" "NAME;TARGET;FILTER" "" ${ARGN})
  if(NOT SANDOCK_SETPRIV)
    return()
  endif()
  add_test(NAME ${ARG_NAME}
           COMMAND sh -c "if [ \"$(id -u)\" = 0 ]; then exec ${SANDOCK_SETPRIV} --reuid=65534 --regid=65534 --clear-groups \"$0\" \"$1\"; else exec \"$0\" \"$1\"; fi"
                   $<TARGET_FILE:${ARG_TARGET}> --gtest_filter=${ARG_FILTER})
  set_tests_properties(${ARG_NAME} PROPERTIES
                       LABELS unit PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\."
                       FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED")
endfunction()
