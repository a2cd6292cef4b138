# The ovrin program's start as a user sees it, on private X displays under openbox: to the main
# window shown, and with a host on the command line to its first picture in the viewer window.
add_executable(bench_program_start ${CMAKE_CURRENT_LIST_DIR}/program_start_bench.cpp)
target_link_libraries(bench_program_start PRIVATE ovrin_e2e_two_screens nlohmann_json::nlohmann_json)
add_dependencies(bench_program_start ovrin ovrin-host)
