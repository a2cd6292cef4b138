# The keeper of an X connection, against a fake server on a socket pair: no X server needed.
ovrin_test(platform_connection_keeper_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_keeper_test.cpp
  LIBS ovrin_platform_x11 ovrin_test_support)
