ovrin_test(viewer_session_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_session_test.cpp ${CMAKE_CURRENT_LIST_DIR}/scripted_host.cpp
  LIBS ovrin_viewer ovrin_test_support)
