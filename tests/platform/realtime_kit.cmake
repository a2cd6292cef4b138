# RealtimeKit asked for real time by an unprivileged process, on a private system bus (dbus-daemon)
# with a stand-in RealtimeKit; needs root to drop privileges, so not a unit test.
pkg_check_modules(TEST_DBUS REQUIRED IMPORTED_TARGET dbus-1)
ovrin_test(platform_realtime_kit_tests LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime_kit_test.cpp
  LIBS ovrin_platform_dbus ovrin_base ovrin_test_support PkgConfig::TEST_DBUS)
