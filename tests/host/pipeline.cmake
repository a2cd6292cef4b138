# The session's metrics loop, stream resize decisions and forced key frame spacing, step by
# step without a clock.
ovrin_test(host_pipeline_logic_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_metrics_test.cpp ${CMAKE_CURRENT_LIST_DIR}/stream_resize_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/keyframe_spacing_test.cpp
  LIBS ovrin_host)
# The live session pipeline on fake OS pieces (no X or audio server; real x264).
ovrin_test(host_session_pipeline_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_pipeline_test.cpp
  LIBS ovrin_host ovrin_platform_linux ovrin_test_support)
