# The engine's load-script server (see web_throughput.sh).
add_executable(web_bench_server ${CMAKE_CURRENT_LIST_DIR}/web_bench_server.cpp)
qarn_settings(web_bench_server)
target_link_libraries(web_bench_server PRIVATE qarn_web)
