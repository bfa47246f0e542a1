# Unpacking: Google Benchmark rows in process (unzip_bench), the floor
# program (unzip_floor: libdeflate or libzstd on N threads, each writing its
# own files) and unzip_compare.py, which times the whole open_local_model
# command against bsdtar, unzip, 7z, Python's zipfile and the floor on the
# four archive shapes. The archives are generated at run time (unzip_shapes).
pkg_check_modules(VESTORO_UNZIP_BENCH REQUIRED IMPORTED_TARGET libdeflate libzstd zlib)
add_library(unzip_shapes STATIC unzip_shapes.cpp)
target_link_libraries(unzip_shapes PUBLIC PkgConfig::VESTORO_UNZIP_BENCH)

add_executable(unzip_bench unzip_bench.cpp)
target_link_libraries(unzip_bench PRIVATE vestoro_app unzip_shapes benchmark::benchmark)
target_compile_definitions(unzip_bench PRIVATE VESTORO_BENCH_DATA_DIR="${CMAKE_CURRENT_BINARY_DIR}/unzip_data")

add_executable(unzip_floor unzip_floor.cpp)
target_link_libraries(unzip_floor PRIVATE PkgConfig::VESTORO_UNZIP_BENCH Threads::Threads)
