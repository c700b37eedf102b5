# gtest_discover_tests sets one value per property: a list of labels such as "integration;nosan" loses all but
# its first. The discovered tests are labelled afterwards instead, by a file CTest reads after the one
# that declares them. TEST_LIST of gtest_discover_tests names the variable that holds them.
function(sandock_label_discovered_tests test_list_var labels)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${test_list_var}_labels.cmake")
  file(WRITE "${file}" "set_tests_properties(\${${test_list_var}} PROPERTIES LABELS \"${labels}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
