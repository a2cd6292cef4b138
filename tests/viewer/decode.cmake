pkg_check_modules(VIEWER_TEST_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
add_library(ovrin_viewer_test_card STATIC ${CMAKE_CURRENT_LIST_DIR}/test_card.cpp)
target_link_libraries(ovrin_viewer_test_card PUBLIC ovrin_platform ovrin_platform_av PkgConfig::VIEWER_TEST_AV)
target_include_directories(ovrin_viewer_test_card PUBLIC ${PROJECT_SOURCE_DIR}/tests)

ovrin_test(viewer_decode_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_decode_test.cpp
  LIBS ovrin_viewer ovrin_viewer_test_card ovrin_platform_av)
# The viewer check against the scripted fake host on loopback.
ovrin_test(viewer_check_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_check_test.cpp
  LIBS ovrin_viewer ovrin_viewer_test_card ovrin_platform_av ovrin_test_support)
