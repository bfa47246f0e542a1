# The window shell and the program against a bare WebKitGTK window (needs a
# display: run it through tests/e2e/run-in-display.sh).
if(TARGET vestoro_window_shell_gtk)
  include(${PROJECT_SOURCE_DIR}/tools/asset_table.cmake)
  set(VESTORO_BENCH_PAGE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/window/page)
  vestoro_asset_table(VESTORO_BENCH_PAGE_ASSETS WEB_DIR ${VESTORO_BENCH_PAGE_DIR} FUNCTION bench_page_assets)

  add_executable(window_bench_shell window/shell_window.cpp ${VESTORO_BENCH_PAGE_ASSETS})
  target_link_libraries(window_bench_shell PRIVATE vestoro_app vestoro_window_shell_gtk PkgConfig::VESTORO_WEBKITGTK)

  # Linked exactly like the program.
  add_executable(window_bench_app window/app_window.cpp ${VESTORO_BENCH_PAGE_ASSETS})
  target_link_libraries(window_bench_app PRIVATE vestoro_app vestoro_window_shell_gtk PkgConfig::VESTORO_WEBKITGTK)

  add_executable(window_bench_bare window/bare_window.cpp)
  target_link_libraries(window_bench_bare PRIVATE PkgConfig::VESTORO_WEBKITGTK nlohmann_json::nlohmann_json)
  target_compile_definitions(window_bench_bare PRIVATE VESTORO_BENCH_PAGE_DIR="${VESTORO_BENCH_PAGE_DIR}")

  add_executable(window_bench window_bench.cpp)
  target_link_libraries(window_bench PRIVATE benchmark::benchmark)
  target_compile_definitions(window_bench PRIVATE
    VESTORO_BENCH_BARE="$<TARGET_FILE:window_bench_bare>" VESTORO_BENCH_SHELL="$<TARGET_FILE:window_bench_shell>"
    VESTORO_BENCH_APP="$<TARGET_FILE:window_bench_app>")
  add_dependencies(window_bench window_bench_bare window_bench_shell window_bench_app)
endif()
