# Draw -> viewer screen at 1080p60 through the whole program: ovrin-host on one Xvfb, the ovrin
# program's viewer window on a second, that screen read back; p50/p95/p99 as one JSON line.
# Only x11_draw.cpp includes X11 headers.
add_executable(bench_viewer_screen ${CMAKE_CURRENT_LIST_DIR}/viewer_screen_bench.cpp
                                   ${PROJECT_SOURCE_DIR}/tests/platform/x11_draw.cpp)
target_link_libraries(bench_viewer_screen PRIVATE ovrin_test_support nlohmann_json::nlohmann_json X11 Xss)
target_include_directories(bench_viewer_screen PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_viewer_screen PRIVATE OVRIN_BENCH_PROGRAMS="${CMAKE_BINARY_DIR}/bin")
add_dependencies(bench_viewer_screen ovrin ovrin-host)
