# The viewer window on Qt's offscreen platform, against the scripted fake host.
ovrin_test(viewer_window_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp
  LIBS ovrin_viewer_window_fixture ovrin_viewer_test_card)
