ovrin_test(host_udp_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_server_test.cpp ${CMAKE_CURRENT_LIST_DIR}/telemetry_log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repair_queue_test.cpp
  LIBS ovrin_host)
