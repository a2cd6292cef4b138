# The ovrin program itself on a private X display under openbox, connecting from its command
# line to an ovrin-host on a second one: its windows, the keys it forwards, what it remembers.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
ovrin_test(program_window_e2e_tests LABEL e2e TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_window_test.cpp
  LIBS ovrin_e2e_two_screens ovrin_viewer_test_card nlohmann_json::nlohmann_json ovrin_test_portal)
add_dependencies(program_window_e2e_tests ovrin ovrin-host)
