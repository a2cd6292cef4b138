ovrin_test(capture_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_scheduler_test.cpp ${CMAKE_CURRENT_LIST_DIR}/display_list_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/keep_awake_test.cpp
  LIBS ovrin_host ovrin_platform_linux)
ovrin_test(capture_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_capture_x11_test.cpp ${PROJECT_SOURCE_DIR}/tests/platform/x11_draw.cpp
  LIBS ovrin_host ovrin_platform_linux ovrin_test_support X11 Xss)
