# Registers the tests of a GoogleTest program with CTest, labelled "unit". Each
# test runs under tests/support/premature_exit_guard.sh, so a program that ends
# in the middle of a test fails even when its exit status is 0, and links
# tests/support/forked_test_guard.cc, so that a forked copy of the program
# cannot finish the run in its place. Each also links sandbox_testing, the
# helpers of tests (a temporary state folder) that no production library holds.
get_filename_component(VELT_PREMATURE_EXIT_GUARD
  ${CMAKE_CURRENT_LIST_DIR}/../tests/support/premature_exit_guard.sh ABSOLUTE)

add_library(velt_forked_test_guard OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/../tests/support/forked_test_guard.cc)
target_link_libraries(velt_forked_test_guard PUBLIC GTest::gtest)

# usage: velt_unit_tests(TARGET [gtest_discover_tests options...])
function(velt_unit_tests target)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${VELT_PREMATURE_EXIT_GUARD})
  target_link_libraries(${target} PRIVATE velt_forked_test_guard sandbox_testing)
  gtest_discover_tests(${target} PROPERTIES LABELS unit ${ARGN})
endfunction()
