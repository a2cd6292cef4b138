# Screen capture cost per frame on a private Xvfb (grab + convert, with and without scaling).
add_executable(bench_capture ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp)
target_link_libraries(bench_capture PRIVATE ovrin_platform_linux ovrin_test_support benchmark::benchmark X11)
