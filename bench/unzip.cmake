# The benchmark archive is generated at run time into the build folder.
add_executable(unzip_bench unzip_bench.cpp)
target_link_libraries(unzip_bench PRIVATE vestoro_app PkgConfig::VESTORO_ARCHIVE benchmark::benchmark)
target_compile_definitions(unzip_bench PRIVATE VESTORO_BENCH_DATA_DIR="${CMAKE_CURRENT_BINARY_DIR}/unzip_data")
