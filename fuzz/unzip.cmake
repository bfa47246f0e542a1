# libFuzzer target of the archive unpacker. The runtime refuses GCC's
# trace-pc instrumentation, so the unpacker's own sources are compiled into
# the target with it and their calls are wrapped into the target's hook,
# which feeds libFuzzer's 8-bit counters. The seed corpus is the
# unit tests' fixture archives, written into the build folder by their script.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VESTORO_UNZIP_SOURCES
  ${CMAKE_SOURCE_DIR}/src/local_model/unzip.cpp
  ${CMAKE_SOURCE_DIR}/src/local_model/zip_directory.cpp)
add_executable(unzip_fuzz unzip_fuzz.cpp ${VESTORO_UNZIP_SOURCES})
set_source_files_properties(${VESTORO_UNZIP_SOURCES} PROPERTIES COMPILE_OPTIONS -fsanitize-coverage=trace-pc)
target_link_options(unzip_fuzz PRIVATE -Wl,--wrap=__sanitizer_cov_trace_pc)
target_link_libraries(unzip_fuzz PRIVATE vestoro_app PkgConfig::VESTORO_ARCHIVE
  /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a)
add_custom_target(unzip_fuzz_corpus
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/fixtures/local_model/make_archives.py
          ${CMAKE_CURRENT_BINARY_DIR}/unzip_corpus
  COMMENT "Writing the unzip fuzz seed corpus")
add_dependencies(unzip_fuzz unzip_fuzz_corpus)
