# Capture + convert + encode per frame (p50/p95) at 1080p and 4K, H.264 and HEVC, all cores and
# pinned to two; JSON lines on stdout.
add_executable(bench_encode ${CMAKE_CURRENT_LIST_DIR}/encode_bench.cpp)
target_link_libraries(bench_encode PRIVATE ovrin_host ovrin_platform_linux ovrin_test_support X11)
