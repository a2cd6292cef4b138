# Whole pipeline: in-process host on a 1920x1080 Xvfb streaming to the test client on loopback,
# compared with ffmpeg x11grab + libx264; JSON lines on stdout. A few seconds; never fails.
add_executable(bench_pipeline ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.cpp)
# ovrin_viewer: the viewer decode stage over the received frames.
target_link_libraries(bench_pipeline PRIVATE ovrin_host ovrin_viewer ovrin_platform_linux ovrin_test_support)
