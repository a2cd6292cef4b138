ovrin_test(x11_capture_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_capture_test.cpp ${CMAKE_CURRENT_LIST_DIR}/x11_draw.cpp
  LIBS ovrin_platform_linux ovrin_test_support X11 Xss)
