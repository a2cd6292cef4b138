# ovrin-host with a private PulseAudio that hangs (SIGSTOP): sessions start without audio at the
# connect limit, a viewer without audio never waits on the sound server, and the headless
# client says the session has no sound.
ovrin_test(host_sound_server_e2e_tests LABEL e2e TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_sound_server_test.cpp
  LIBS ovrin_test_support ovrin_host)
add_dependencies(host_sound_server_e2e_tests ovrin-host ovrin)
