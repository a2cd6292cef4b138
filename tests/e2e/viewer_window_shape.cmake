# The viewer window's shape and its full-screen panel: the ovrin program on a private X display
# under openbox, against an ovrin-host whose desktop is split into displays.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
ovrin_test(viewer_window_shape_e2e_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_window_shape_test.cpp
  LIBS ovrin_e2e_two_screens)
add_dependencies(viewer_window_shape_e2e_tests ovrin ovrin-host)
