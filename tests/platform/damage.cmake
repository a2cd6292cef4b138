ovrin_test(damage_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/damage_test.cpp
  LIBS ovrin_platform)
