# cidwatch: a scan pass over 10,000 processes and GET "/" with 10,000 pairs (see also
# cidwatch_load.sh for the real program's memory and latency).
add_executable(cidwatch_bench ${CMAKE_CURRENT_LIST_DIR}/cidwatch_bench.cpp)
qarn_settings(cidwatch_bench)
target_link_libraries(cidwatch_bench PRIVATE cidwatch_server benchmark::benchmark)
