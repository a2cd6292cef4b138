# The viewer window's sound output connecting beside the window, on Qt's offscreen platform
# against the scripted fake host.
ovrin_test(viewer_window_sound_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_sound_test.cpp
  LIBS ovrin_viewer_window_fixture ovrin_viewer_test_card)
