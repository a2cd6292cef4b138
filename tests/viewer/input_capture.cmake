# The viewer window's key capture and pointer capture as plain logic: events in, messages out.
ovrin_test(viewer_input_capture_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_capture_test.cpp
  LIBS ovrin_viewer_window)
