# Whole pipeline against a peer: in-process host on a 1920x1080 Xvfb with desktop-like 60 fps
# content streaming to the test client on loopback, then ffmpeg x11grab + libx264 on the same
# scene; draw -> decoded from a timecode, PSNR, CPU per frame. JSON lines; never fails.
pkg_check_modules(BENCH_PIPELINE_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
add_executable(bench_pipeline ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.cpp)
# ovrin_viewer: the viewer decode stage over the received frames.
target_link_libraries(bench_pipeline PRIVATE ovrin_host ovrin_viewer ovrin_platform_linux
  ovrin_test_support X11 Xext PkgConfig::BENCH_PIPELINE_AV)
