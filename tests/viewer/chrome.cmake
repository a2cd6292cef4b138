# The viewer chrome: pure layouts, the controls on the offscreen platform, and real input on a
# private Xvfb.
find_package(Qt6 REQUIRED COMPONENTS Test)
ovrin_test(viewer_chrome_layout_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chrome_layout_test.cpp LIBS ovrin_viewer_window)
ovrin_test(viewer_chrome_controls_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chrome_controls_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/chrome_test_support.cpp
  LIBS ovrin_viewer_window ovrin_viewer_window_fixture Qt6::Test)
ovrin_test(viewer_chrome_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chrome_x11_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/chrome_test_support.cpp
  LIBS ovrin_viewer_window ovrin_viewer_window_fixture Qt6::Test)
