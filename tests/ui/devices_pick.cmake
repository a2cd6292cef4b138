# The main window under a private Xvfb with openbox, driven by real pointer events, against a
# real ovrin-host on a second X display that answers the LAN scan.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
ovrin_test(ui_devices_pick_tests LABEL e2e TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices_pick_test.cpp
  LIBS ovrin_ui_harness_xvfb ovrin_ui ovrin_test_support)
add_dependencies(ui_devices_pick_tests ovrin-host)
