# The ovrin program beside a sound server of its own that never answers (a private PulseAudio
# under SIGSTOP), against a real ovrin-host with two displays and a working sound server: the
# viewer window shows at connect and at a display switch without waiting for its sound, the
# program quits at once, and sound whose server answers late plays.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
ovrin_test(viewer_sound_server_e2e_tests LABEL e2e TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_sound_server_test.cpp LIBS ovrin_e2e_two_screens)
add_dependencies(viewer_sound_server_e2e_tests ovrin ovrin-host)
