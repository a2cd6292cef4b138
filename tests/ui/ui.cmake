ovrin_test(ui_state_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/scanner_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/operations_test.cpp
  LIBS ovrin_ui_harness ovrin_ui)
ovrin_test(ui_theme_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/theme_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/appearance_test.cpp
  LIBS ovrin_ui_harness ovrin_ui ovrin_test_portal Qt6::DBus)
ovrin_test(ui_pages_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages_test.cpp
  LIBS ovrin_ui_harness ovrin_ui nlohmann_json::nlohmann_json)
# The host page over the real engine in this process, under its own Xvfb.
ovrin_test(ui_host_page_real_tests LABEL x11 TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_page_real_test.cpp
  LIBS ovrin_ui_harness_xvfb ovrin_app ovrin_bridge ovrin_platform_av ovrin_test_support)
ovrin_test(ui_devices_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices_test.cpp
  LIBS ovrin_ui_harness ovrin_ui)
ovrin_test(ui_main_window_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window_test.cpp
  LIBS ovrin_ui_harness_xvfb ovrin_ui xcb)
