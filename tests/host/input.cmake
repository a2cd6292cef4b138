ovrin_test(host_input_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_injector_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/cursor_monitor_test.cpp
  LIBS ovrin_host)
