find_package(Qt6 REQUIRED COMPONENTS Network)
ovrin_test(ui_tray_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp
  LIBS ovrin_ui_harness ovrin_ui Qt6::Network)
ovrin_test(ui_tray_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_x11_test.cpp
  LIBS ovrin_ui_harness_xvfb ovrin_ui)
