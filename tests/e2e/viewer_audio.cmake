# Audio from a real ovrin-host into the viewer's player, each with its own private PulseAudio.
ovrin_test(viewer_audio_e2e_tests LABEL e2e TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_audio_test.cpp LIBS ovrin_viewer ovrin_test_support)
add_dependencies(viewer_audio_e2e_tests ovrin-host)
