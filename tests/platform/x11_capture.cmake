ovrin_test(x11_capture_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_capture_test.cpp ${CMAKE_CURRENT_LIST_DIR}/x11_draw.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11_edid.cpp
  LIBS ovrin_platform_linux ovrin_test_support X11 Xss Xrandr)
# Many X connections opened and closed at once on many threads (libXext's shared tables).
ovrin_test(x11_connection_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_connection_test.cpp
  LIBS ovrin_platform_x11 ovrin_test_support X11)
