ovrin_test(host_pacing_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pacing_test.cpp ${CMAKE_CURRENT_LIST_DIR}/adaptive_rate_test.cpp
  LIBS ovrin_host)
