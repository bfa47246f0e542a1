add_executable(commands_bench commands_bench.cpp)
target_link_libraries(commands_bench PRIVATE vestoro_app vestoro::window_shell_headless vestoro_window_shell_nodisplay benchmark::benchmark)
add_executable(locks_bench locks_bench.cpp)
target_link_libraries(locks_bench PRIVATE vestoro::tasks benchmark::benchmark)
