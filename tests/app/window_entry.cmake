ovrin_test(window_entry_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_entry_test.cpp
           LIBS ovrin_test_support ovrin_x11_recorder nlohmann_json::nlohmann_json)
add_dependencies(window_entry_tests ovrin)
