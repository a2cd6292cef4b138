# The viewer through qv.h against a real ovrin-host on loopback: open → "connected", open →
# first picture shown, reconnect → "reconnected"; p50/p95 of 20 rounds as one JSON line.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_executable(bench_viewer_open ${CMAKE_CURRENT_LIST_DIR}/viewer_open_bench.cpp)
target_link_libraries(bench_viewer_open PRIVATE ovrin_bridge ovrin_test_support Qt6::Widgets nlohmann_json::nlohmann_json)
target_include_directories(bench_viewer_open PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_viewer_open PRIVATE OVRIN_BENCH_PROGRAMS="${CMAKE_BINARY_DIR}/bin")
add_dependencies(bench_viewer_open ovrin-host)
