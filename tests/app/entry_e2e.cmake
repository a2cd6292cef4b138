ovrin_test(entry_e2e_tests LABEL e2e TIMEOUT 300 SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry_e2e_test.cpp
           LIBS ovrin_test_support ovrin_core)
add_dependencies(entry_e2e_tests ovrin ovrin-host)
