# ovrin-host --viewer-test against an ovrin-host on a private X display showing a test card.
ovrin_test(viewer_check_e2e_tests LABEL e2e TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_check_test.cpp ${PROJECT_SOURCE_DIR}/tests/platform/x11_draw.cpp
  LIBS ovrin_viewer_test_card ovrin_test_support X11 Xss)
add_dependencies(viewer_check_e2e_tests ovrin-host)
