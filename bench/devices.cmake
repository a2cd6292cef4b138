# Devices page render cost: a scan result of 10, 100 and 1000 hosts arriving, and a notify
# that changes nothing, on the offscreen platform.
add_executable(bench_devices ${CMAKE_CURRENT_LIST_DIR}/devices_bench.cpp)
target_link_libraries(bench_devices PRIVATE ovrin_ui benchmark::benchmark)
