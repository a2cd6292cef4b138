# Key injection latency (handed to the sink -> an X client has it) with capture running at 60 fps,
# with input sharing a lock with the grabs (as before) and on its own path (as now).
add_executable(bench_input_latency ${CMAKE_CURRENT_LIST_DIR}/input_latency_bench.cpp)
target_link_libraries(bench_input_latency PRIVATE ovrin_host ovrin_platform_linux ovrin_test_support ovrin_x11_recorder nlohmann_json::nlohmann_json)
