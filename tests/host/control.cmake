ovrin_test(control_server_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_server_test.cpp
           LIBS ovrin_host ovrin_viewer)
