# Clipboard sync, the host's and the viewer window's alike, against an in-memory clipboard.
ovrin_test(platform_clipboard_sync_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_sync_test.cpp LIBS ovrin_platform)
