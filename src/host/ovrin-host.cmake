# The command-line host program (and its viewer check).
find_package(Qt6 REQUIRED COMPONENTS Gui)
# ovrin-host's option reading, apart so its tests need no program; it names the viewer
# check's options, so it sits above both engines.
ovrin_library(ovrin_host_cli SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_cli.cpp PUBLIC ovrin_host ovrin_viewer)
add_executable(ovrin-host ${CMAKE_CURRENT_LIST_DIR}/ovrin_host_main.cpp)
target_link_libraries(ovrin-host PRIVATE ovrin_host_cli ovrin_platform_linux Qt6::Gui)
target_compile_definitions(ovrin-host PRIVATE QT_NO_KEYWORDS)
