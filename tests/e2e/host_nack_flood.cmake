# ovrin-host under a viewer that floods Nacks for 15 s: the next viewer's picture and the host's
# memory. The flood keeps to the rate of the one reported (76 000 Nacks a second); with the
# host's bounded resends the run takes about one and a half cores, so it is not SERIAL.
ovrin_test(host_nack_flood_e2e_tests LABEL e2e TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_nack_flood_test.cpp
  LIBS ovrin_test_support ovrin_host)
add_dependencies(host_nack_flood_e2e_tests ovrin-host)
