# The ovrin program's viewer window at 1080p60 against a real ovrin-host on a second X server
# whose screen changes every frame: the viewer's screen, read back, keeps showing new pictures.
# The second build runs with busy loops (on every core, then on the viewer's one core), so it
# runs alone. Only x11_draw.cpp
# includes X11 headers.
foreach(variant viewer_picture_e2e_tests viewer_picture_busy_e2e_tests)
  if(variant STREQUAL viewer_picture_busy_e2e_tests)
    # Also waits, up to three minutes, for another suite's every-core test to finish.
    set(serial SERIAL)
    set(timeout 360)
  else()
    set(serial)
    set(timeout 180)
  endif()
  ovrin_test(${variant} ${serial} LABEL e2e TIMEOUT ${timeout}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_picture_test.cpp ${PROJECT_SOURCE_DIR}/tests/platform/x11_draw.cpp
    LIBS ovrin_test_support X11 Xss)
  add_dependencies(${variant} ovrin ovrin-host)
endforeach()
target_compile_definitions(viewer_picture_busy_e2e_tests PRIVATE OVRIN_EVERY_CORE_BUSY)
