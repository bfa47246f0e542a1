# The window shell: its portable page modules and the fixed context (unit),
# and the real window under Xvfb (e2e).
include(${PROJECT_SOURCE_DIR}/tools/asset_table.cmake)
set(VESTORO_E2E_PAGE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/e2e/page)
vestoro_asset_table(VESTORO_E2E_PAGE_ASSETS WEB_DIR ${VESTORO_E2E_PAGE_DIR} FUNCTION e2e_page_assets)

vestoro_add_test(NAME window_shell_test SOURCES window_shell_test.cpp LIBS vestoro::window_shell LABELS unit)
target_include_directories(window_shell_test PRIVATE ${PROJECT_SOURCE_DIR}/platform/window_shell/src)

vestoro_add_test(NAME window_shell_config_test SOURCES window_shell_config_test.cpp ${VESTORO_E2E_PAGE_ASSETS}
  LIBS vestoro_app LABELS unit)
target_compile_definitions(window_shell_config_test PRIVATE
  VESTORO_E2E_PAGE_DIR="${VESTORO_E2E_PAGE_DIR}" VESTORO_WEB_DIR="${VESTORO_WEB_DIR}")
pkg_check_modules(VESTORO_TEST_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(window_shell_config_test PRIVATE PkgConfig::VESTORO_TEST_GLIB)

# The GTK backend's hand-over to the main loop, without a display.
if(TARGET vestoro_window_shell_gtk)
  vestoro_add_test(NAME window_shell_main_queue_test SOURCES window_shell_main_queue_test.cpp
    LIBS vestoro_window_shell_gtk PkgConfig::VESTORO_WEBKITGTK LABELS unit)
  target_include_directories(window_shell_main_queue_test PRIVATE
    ${PROJECT_SOURCE_DIR}/platform/window_shell/gtk/src ${PROJECT_SOURCE_DIR}/platform/window_shell/src)
endif()

# The harness uses the backend's test hooks, present in test builds only.
if(TARGET vestoro_window_shell_gtk AND VESTORO_TEST_BUILD)
  add_executable(window_shell_e2e e2e/shell_e2e.cpp ${VESTORO_E2E_PAGE_ASSETS})
  target_link_libraries(window_shell_e2e PRIVATE vestoro_app vestoro_window_shell_gtk PkgConfig::VESTORO_WEBKITGTK)
  target_compile_definitions(window_shell_e2e PRIVATE VESTORO_E2E_PAGE_DIR="${VESTORO_E2E_PAGE_DIR}")
  add_test(NAME window_shell_e2e COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run-in-display.sh $<TARGET_FILE:window_shell_e2e>)
  # One virtual display at a time: xvfb-run -a can race for a display number.
  set_tests_properties(window_shell_e2e PROPERTIES LABELS e2e TIMEOUT 240 RESOURCE_LOCK display)

  # WebKitWebDriver drives the real program (automation is allowed in test
  # builds); exit 77 (skipped) when the driver or the npm packages cannot be had.
  add_test(NAME window_shell_webdriver
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run-in-display.sh
            ${CMAKE_CURRENT_SOURCE_DIR}/e2e/webdriver/run.sh $<TARGET_FILE:vestoro>)
  set_tests_properties(window_shell_webdriver PROPERTIES LABELS e2e TIMEOUT 300 SKIP_RETURN_CODE 77 RESOURCE_LOCK display)
endif()
