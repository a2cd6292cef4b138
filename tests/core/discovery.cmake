ovrin_test(core_discovery_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_test.cpp LIBS ovrin_core ovrin_test_support)
ovrin_test(core_discovery_netns_tests LABEL netns SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_netns_test.cpp LIBS ovrin_core ovrin_test_support)
