# Entity batches and their JSON over arbitrary element records. The seed
# corpus is written into the build folder; run for example:
#   build/fuzz/fuzz/drawing_fuzz -max_total_time=30 build/fuzz/fuzz/drawing_corpus
# The library's triangulation is compiled in, as in its unit test: the shared
# library exports none of it.
add_executable(drawing_fuzz drawing_fuzz.cpp ${CMAKE_SOURCE_DIR}/platform/dwg_importer/src/triangulate.cpp)
target_include_directories(drawing_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/platform/dwg_importer/src)
target_link_libraries(drawing_fuzz PRIVATE vestoro_app vestoro::dwg_importer nlohmann_json::nlohmann_json
  /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a)
set(_drawing_corpus ${CMAKE_CURRENT_BINARY_DIR}/drawing_corpus)
file(MAKE_DIRECTORY ${_drawing_corpus})
# Seeds, as byte codes (no NUL, which CMake strings cannot hold): one element
# with texts and short arrays, a NaN among the vertices, a square and a
# triangle, and an id that is not UTF-8.
function(_drawing_seed name)
  string(ASCII ${ARGN} bytes)
  file(WRITE ${_drawing_corpus}/${name} "${bytes}")
endfunction()
_drawing_seed(one 1 3 97 98 99 1 49 5 87 97 108 108 115
  3 65 65 65 65 65 65 65 65 66 66 66 66 66 66 66 66 67 67 67 67 67 67 67 67
  2 68 68 68 68 69 69 69 69  3 1 1 1 1 2 2 2 2 3 3 3 3  1 1 1 1 1
  2 70 70 70 70 70 70 70 70 71 71 71 71 71 71 71 71  2 1 1 1 1 2 2 2 2
  16 32 48 64 80 96 255 255 1 1 7 1 1 1  4 1 4)
_drawing_seed(nan 2 2 105 100 1 76 1 78 1 1 1 1 1 1 1 1 1
  1 1 1 1 1 1 248 127 2 1 1 1 1 1 1 1 1 1 1 1 1 1
  2 105 100 1 76 1 78 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 4 4 4 4)
# No records, four empty batches, then a unit square and a triangle for the
# small-polygon check.
_drawing_seed(square 8 5 5 5 5 1 4 3 4 3 4 4 4 3 4 4 4 4 4 3 4 4)
_drawing_seed(triangle 8 5 5 5 5 2 4 3 4 3 4 5 4 3 4 3 4 5)
_drawing_seed(bad_text 2 1 233 1 76 1 78 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 2 2 2 2)
