pkg_check_modules(PLATFORM_TEST_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
ovrin_test(platform_av_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/av_test.cpp
  LIBS ovrin_platform_av PkgConfig::PLATFORM_TEST_AV)
ovrin_test(codec_quality_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_quality_test.cpp
  LIBS ovrin_platform_av PkgConfig::PLATFORM_TEST_AV)
