# Key injection latency (handed to the sink -> X server has it) with capture running at 60 fps.
add_executable(bench_input_latency ${CMAKE_CURRENT_LIST_DIR}/input_latency_bench.cpp)
target_link_libraries(bench_input_latency PRIVATE ovrin_host ovrin_platform_linux ovrin_test_support nlohmann_json::nlohmann_json)
