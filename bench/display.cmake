# The viewer window's display path at 1080p: decode, convert and paint p50/p95, received →
# painted, and a 60 fps feed's shown frames and CPU per frame; JSON lines on stdout.
# Linking the window's library (its compiled-in icons) needs Qt's targets in this scope.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_executable(bench_display ${CMAKE_CURRENT_LIST_DIR}/display_bench.cpp)
target_link_libraries(bench_display PRIVATE ovrin_viewer_window ovrin_platform_linux)
