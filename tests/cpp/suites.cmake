# Run by ctest when it loads the tests of a sanitizer build: one test per gtest suite of
# RZ_TEST_BINARY (set by the file that includes this one), named after the suite.
if(NOT EXISTS "${RZ_TEST_BINARY}")
  add_test(ruzorira_tests_NOT_BUILT "${RZ_TEST_BINARY}")
  return()
endif()
execute_process(COMMAND "${RZ_TEST_BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  add_test(ruzorira_tests_NOT_LISTED "${RZ_TEST_BINARY}" --gtest_list_tests)
  return()
endif()
# Suite lines start in the first column and end with a dot (typed suites add a comment).
string(REGEX MATCHALL "(^|\n)[A-Za-z0-9_/]+\\." suites "${listing}")
foreach(s IN LISTS suites)
  string(STRIP "${s}" s)
  string(REGEX REPLACE "\\.$" "" s "${s}")
  add_test("${s}" "${RZ_TEST_BINARY}" "--gtest_filter=${s}.*")
  set_tests_properties("${s}" PROPERTIES TIMEOUT 1800)
  # The suites that take minutes start first (ctest -j runs the costliest first when
  # it has no timings of its own yet, as in a fresh clone), so none of them runs alone
  # at the end.
  if(s MATCHES "AtScale|Crash|AutoBuild|SearchRoad|QueryBudget|BulkSize|ZevuzaBulkTest|Bm25Top|ZevuzaSequence")
    set_tests_properties("${s}" PROPERTIES COST 1000)
  endif()
endforeach()
