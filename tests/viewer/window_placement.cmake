# Where the user placed the viewer window: a pure room, from tables of the window's events.
ovrin_test(viewer_window_placement_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_placement_test.cpp LIBS ovrin_viewer_window)
