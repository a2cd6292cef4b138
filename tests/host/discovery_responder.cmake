ovrin_test(discovery_responder_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_responder_test.cpp LIBS ovrin_host)
