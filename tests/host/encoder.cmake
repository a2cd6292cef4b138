pkg_check_modules(ENCODER_TEST_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
    ovrin_test(video_encoder_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR} /
               video_encoder_test.cpp ${CMAKE_CURRENT_LIST_DIR} /
               encoder_codec_test.cpp LIBS ovrin_host ovrin_platform_av PkgConfig::ENCODER_TEST_AV)
        ovrin_test(downscaler_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR} /
                   downscaler_test.cpp LIBS ovrin_host ovrin_platform_av)
            ovrin_test(audio_capture_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR} /
                       audio_capture_test.cpp LIBS ovrin_host ovrin_platform_pulse)
