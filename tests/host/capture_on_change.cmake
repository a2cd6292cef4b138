ovrin_test(capture_on_change_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_on_change_test.cpp
  LIBS ovrin_host ovrin_platform_linux)
