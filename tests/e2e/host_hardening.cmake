# ovrin-host stopped by signals with a key held, started without an X display, and with its
# streamed monitor moved under a live session.
# Filling the password throttle takes thousands of handshakes: minutes on a machine busy
# several times over.
ovrin_test(host_hardening_e2e_tests LABEL e2e TIMEOUT 360
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_hardening_e2e_test.cpp
  LIBS ovrin_test_support ovrin_x11_recorder ovrin_host)
add_dependencies(host_hardening_e2e_tests ovrin-host)
