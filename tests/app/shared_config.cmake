# Two programs on two X displays sharing one home, driven as a person would; the screens are
# looked at through the X11 drawing helpers of the platform tests.
ovrin_test(shared_config_tests LABEL x11 TIMEOUT 300
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_config_test.cpp
                   ${PROJECT_SOURCE_DIR}/tests/platform/x11_draw.cpp
           LIBS ovrin_test_support ovrin_x11_recorder nlohmann_json::nlohmann_json Qt6::Gui X11 Xss
                Xrandr)
add_dependencies(shared_config_tests ovrin ovrin-host)
