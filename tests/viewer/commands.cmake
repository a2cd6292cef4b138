# The viewer window's commands, pop-up menus (driven with keys), statistics text and reconnect
# with rollback, on a private Xvfb against the scripted fake host.
find_package(Qt6 REQUIRED COMPONENTS Test)
ovrin_test(viewer_commands_tests LABEL x11 TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
  LIBS ovrin_viewer_window_fixture ovrin_viewer_test_card Qt6::Test)
