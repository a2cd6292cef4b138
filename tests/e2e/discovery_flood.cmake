# ovrin-host answering the app's saved-host probe while other sockets flood its discovery port.
ovrin_test(discovery_flood_e2e_tests LABEL e2e TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_flood_test.cpp
  LIBS ovrin_test_support ovrin_host ovrin_core)
add_dependencies(discovery_flood_e2e_tests ovrin-host)
