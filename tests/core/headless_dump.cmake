ovrin_test(core_headless_dump_tests LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/headless_dump_test.cpp
  LIBS ovrin_core ovrin_test_support)
