ovrin_test(awdl_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/awdl_guard_test.cpp LIBS ovrin_host)
ovrin_test(awdl_netns_tests LABEL netns SOURCES ${CMAKE_CURRENT_LIST_DIR}/awdl_guard_netns_test.cpp
           LIBS ovrin_host ovrin_test_support)
