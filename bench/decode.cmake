# Viewer decode ms per frame (p50/p95) on a real 1080p x264 / x265 stream; JSON lines on stdout.
add_executable(bench_decode ${CMAKE_CURRENT_LIST_DIR}/decode_bench.cpp)
target_link_libraries(bench_decode PRIVATE ovrin_viewer ovrin_platform_linux)
