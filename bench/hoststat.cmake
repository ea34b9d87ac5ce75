# Host metrics and the process table (collectMetrics, GET "/process" beside ps).
add_executable(hoststat_bench ${CMAKE_CURRENT_LIST_DIR}/hoststat_bench.cpp)
qarn_settings(hoststat_bench)
target_link_libraries(hoststat_bench PRIVATE qarn_systeminfo qarn_exec benchmark::benchmark)
