add_library(ovrin_viewer_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/scripted_host.cpp ${CMAKE_CURRENT_LIST_DIR}/streaming.cpp)
target_link_libraries(ovrin_viewer_test_support PUBLIC ovrin_viewer ovrin_test_support)
target_include_directories(ovrin_viewer_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)

ovrin_test(viewer_session_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_session_test.cpp LIBS ovrin_viewer_test_support)
ovrin_test(viewer_netns_tests LABEL netns
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_netns_test.cpp LIBS ovrin_viewer_test_support)
ovrin_test(viewer_audio_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_player_test.cpp
  LIBS ovrin_viewer)
