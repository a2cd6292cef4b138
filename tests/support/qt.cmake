# Qt helpers for tests that run an event loop; apart from ovrin_test_support, which links no Qt.
find_package(Qt6 REQUIRED COMPONENTS Core)
add_library(ovrin_test_qt STATIC ${CMAKE_CURRENT_LIST_DIR}/qt/pump.cpp)
target_include_directories(ovrin_test_qt PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ovrin_test_qt PUBLIC Qt6::Core)

# A stand-in desktop portal, and a stand-in StatusNotifier tray, each on a private session bus.
find_package(Qt6 REQUIRED COMPONENTS DBus)
add_library(ovrin_test_portal STATIC ${CMAKE_CURRENT_LIST_DIR}/qt/private_bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/stand_in_portal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/stand_in_tray_watcher.cpp)
target_include_directories(ovrin_test_portal PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ovrin_test_portal PUBLIC Qt6::DBus PRIVATE ovrin_test_support)
set_target_properties(ovrin_test_portal PROPERTIES AUTOMOC ON)
