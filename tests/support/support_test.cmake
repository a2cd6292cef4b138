ovrin_test(support_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/support_test.cpp LIBS ovrin_test_support)
