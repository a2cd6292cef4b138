# Real input through the viewer window: xdotool on the viewer's private X display, an ovrin-host
# on a second one injecting it, and a recording X client there holding the focus.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
ovrin_test(viewer_input_e2e_tests LABEL e2e TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_input_test.cpp
  LIBS ovrin_viewer_window ovrin_core ovrin_e2e_two_screens)
add_dependencies(viewer_input_e2e_tests ovrin-host)
