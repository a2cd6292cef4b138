ovrin_test(viewer_ui_model_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_model_test.cpp LIBS ovrin_viewer)
ovrin_test(viewer_populate_menu_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/populate_menu_test.cpp LIBS ovrin_viewer_window_fixture)
