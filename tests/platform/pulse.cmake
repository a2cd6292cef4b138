# Needs a PulseAudio daemon (the fixture starts a private one), so not a unit test.
ovrin_test(platform_pulse_tests LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse_test.cpp
  LIBS ovrin_host ovrin_platform_pulse ovrin_test_support)
