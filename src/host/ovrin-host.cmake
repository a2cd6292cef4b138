# The command-line host program (and its viewer check).
find_package(Qt6 REQUIRED COMPONENTS Gui)
add_executable(ovrin-host ${CMAKE_CURRENT_LIST_DIR}/ovrin_host_main.cpp)
target_link_libraries(ovrin-host PRIVATE ovrin_host ovrin_viewer ovrin_platform_linux Qt6::Gui)
target_compile_definitions(ovrin-host PRIVATE QT_NO_KEYWORDS)
