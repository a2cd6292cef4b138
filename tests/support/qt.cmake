# Qt helpers for tests that run an event loop; apart from ovrin_test_support, which links no Qt.
find_package(Qt6 REQUIRED COMPONENTS Core)
add_library(ovrin_test_qt STATIC ${CMAKE_CURRENT_LIST_DIR}/qt/pump.cpp)
target_include_directories(ovrin_test_qt PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ovrin_test_qt PUBLIC Qt6::Core)
