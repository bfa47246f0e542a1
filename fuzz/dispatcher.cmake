# The dispatcher under arbitrary calls through the headless shell with
# simulated instruments, one call after another or (with
# VESTORO_DISPATCH_FUZZ_MODE=together) all at once; run for example:
#   build/fuzz/fuzz/dispatcher_fuzz -max_total_time=600 build/fuzz/fuzz/dispatcher_corpus
# The command layer's and the link's sources are compiled into the target
# with trace-pc for coverage, as the unpacker's are in unzip.cmake.
file(GLOB VESTORO_DISPATCH_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/command_interface/*.cpp
  ${CMAKE_SOURCE_DIR}/src/bluetooth/*.cpp)
add_executable(dispatcher_fuzz dispatcher_fuzz.cpp ${VESTORO_DISPATCH_SOURCES})
set_source_files_properties(${VESTORO_DISPATCH_SOURCES} PROPERTIES COMPILE_OPTIONS -fsanitize-coverage=trace-pc)
target_include_directories(dispatcher_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_options(dispatcher_fuzz PRIVATE -Wl,--wrap=__sanitizer_cov_trace_pc)
target_link_libraries(dispatcher_fuzz PRIVATE vestoro_app vestoro::window_shell_headless vestoro_window_shell_nodisplay
  /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a)
set(_dispatch_corpus ${CMAKE_CURRENT_BINARY_DIR}/dispatcher_corpus)
file(MAKE_DIRECTORY ${_dispatch_corpus})
# Seeds, as byte codes (see calls_of in the source): connect, close, connect
# to a silent instrument (the close a disconnect, then a watcher start); a
# request to an answering one; an authentication string; a name and an
# argument text of the input's own.
function(_dispatch_seed name)
  string(ASCII ${ARGN} bytes)
  file(WRITE ${_dispatch_corpus}/${name} "${bytes}")
endfunction()
_dispatch_seed(connect_disconnect_connect 13 1 8 9 1 2 4 13 1 8 9 1)
_dispatch_seed(connect_watcher_connect 13 1 8 9 1 3 4 13 1 8 9 1)
_dispatch_seed(request 13 1 8 9 10 1 1 1 9 8 2 4)
_dispatch_seed(auth_string 5 1 2 4 7 7)
_dispatch_seed(own_name 240 5 104 101 108 108 111 2 7 123 34 97 34 58 49 125)
