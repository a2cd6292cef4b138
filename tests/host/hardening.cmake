# The host's defences: password guessing, silent connections, thread limits, hosting switched
# off mid-handshake, the audio flag, short telemetry writes, the discovery port.
ovrin_test(host_hardening_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_hardening_test.cpp
  LIBS ovrin_host ovrin_test_support)
