# Our batch JSON writer on the peer writers' data; batch_json_peers.sh runs
# it beside them.
add_executable(batch_json_bench batch_json_bench.cpp)
target_link_libraries(batch_json_bench PRIVATE vestoro_app)
