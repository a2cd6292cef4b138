# The Qt viewer window against an ovrin-host on a second private X display; the window's display
# runs openbox.
# Linking the window's library (its compiled-in icons) needs Qt's targets in this scope.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
ovrin_test(viewer_window_e2e_tests LABEL e2e TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_window_test.cpp
  LIBS ovrin_viewer_window ovrin_viewer_test_card ovrin_e2e_two_screens)
add_dependencies(viewer_window_e2e_tests ovrin-host)
