ovrin_test(core_headless_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/headless_test.cpp LIBS ovrin_core ovrin_test_support)
ovrin_test(core_headless_e2e_tests LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/headless_e2e_test.cpp LIBS ovrin_core ovrin_test_support)
