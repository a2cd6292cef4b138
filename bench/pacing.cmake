# Achieved send rate against the pace target on loopback, bursts, CPU per Gbit, sleep accuracy.
add_executable(bench_pacing ${CMAKE_CURRENT_LIST_DIR}/pacing_bench.cpp)
target_link_libraries(bench_pacing PRIVATE ovrin_host nlohmann_json::nlohmann_json)
