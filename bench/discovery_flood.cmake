# A live ovrin-host's discovery responder to a single probe and to the app's saved-host probe,
# idle, with every core busy, and while probes flood it; with the host's and X server's cost and
# a running session's frame rate beside. JSON lines.
add_executable(bench_discovery_flood ${CMAKE_CURRENT_LIST_DIR}/discovery_flood_bench.cpp)
target_link_libraries(bench_discovery_flood PRIVATE ovrin_test_support ovrin_core nlohmann_json::nlohmann_json)
add_dependencies(bench_discovery_flood ovrin-host)
