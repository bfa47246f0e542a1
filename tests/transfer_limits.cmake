# Hostile HTTP answers against the updater's transfers and the page's
# http.fetch, each in a child process under a memory limit.
vestoro_add_test(NAME transfer_limits_test SOURCES transfer_limits_test.cpp
  LIBS vestoro_app_headless vestoro::updater nlohmann_json::nlohmann_json LABELS unit TIMEOUT 240)
target_include_directories(transfer_limits_test PRIVATE ${PROJECT_SOURCE_DIR}/platform/updater/src)
target_compile_definitions(transfer_limits_test PRIVATE VESTORO_UPDATER_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/updater")
# The page's requests are made by the GTK backend.
if(TARGET vestoro_window_shell_gtk)
  target_link_libraries(transfer_limits_test PRIVATE vestoro_window_shell_gtk)
  target_include_directories(transfer_limits_test PRIVATE ${PROJECT_SOURCE_DIR}/platform/window_shell/gtk/src)
  target_compile_definitions(transfer_limits_test PRIVATE VESTORO_LIMITS_PAGE_FETCH=1)
endif()
