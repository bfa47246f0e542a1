# Entity batches and their JSON over arbitrary element records. The seed
# corpus is written into the build folder; run for example:
#   build/fuzz/fuzz/drawing_fuzz -max_total_time=30 build/fuzz/fuzz/drawing_corpus
add_executable(drawing_fuzz drawing_fuzz.cpp)
target_include_directories(drawing_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(drawing_fuzz PRIVATE vestoro_app vestoro::dwg_importer nlohmann_json::nlohmann_json
  /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a)
set(_drawing_corpus ${CMAKE_CURRENT_BINARY_DIR}/drawing_corpus)
file(MAKE_DIRECTORY ${_drawing_corpus})
# Seeds, as byte codes (no NUL, which CMake strings cannot hold): one element
# with texts and short arrays, a NaN among the vertices, and an id that is
# not UTF-8.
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
_drawing_seed(bad_text 2 1 233 1 76 1 78 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 2 2 2 2)
