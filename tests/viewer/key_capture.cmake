# Key and mouse capture of the viewer window: the key map, and constructed key events through the
# application's event filter on the offscreen platform against the scripted fake host.
find_package(Qt6 REQUIRED COMPONENTS Test)
ovrin_test(viewer_key_capture_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/key_capture_test.cpp
  LIBS ovrin_viewer_window_fixture Qt6::Test)
