# Memory, descriptors and threads of a live ovrin-host over many short sessions; JSON lines.
add_executable(bench_host_soak ${CMAKE_CURRENT_LIST_DIR}/host_soak.cpp)
target_link_libraries(bench_host_soak PRIVATE ovrin_test_support ovrin_host nlohmann_json::nlohmann_json)
add_dependencies(bench_host_soak ovrin-host)
