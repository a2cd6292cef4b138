# qv_host_* on the real engine in private network and UTS namespaces, under Xvfb with a Qt
# event loop as the main thread (root; skips without it).
find_package(Qt6 REQUIRED COMPONENTS Gui)
ovrin_test(bridge_host_netns_tests LABEL netns TIMEOUT 120
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_netns_test.cpp
           LIBS ovrin_bridge ovrin_test_support Qt6::Gui)
target_compile_definitions(bridge_host_netns_tests PRIVATE QT_NO_KEYWORDS)
