# The engine's load-script server (see web_throughput.sh).
add_executable(web_bench_server ${CMAKE_CURRENT_LIST_DIR}/web_bench_server.cpp)
qarn_settings(web_bench_server)
target_link_libraries(web_bench_server PRIVATE qarn_web)

# The 503 beyond the handler limit while every handler is parked.
add_executable(web_over_limit ${CMAKE_CURRENT_LIST_DIR}/web_over_limit.cpp)
qarn_settings(web_over_limit)
target_link_libraries(web_over_limit PRIVATE qarn_web)

# Routing through the route table's snapshot, on one thread and on eight at once.
add_executable(web_routing_bench ${CMAKE_CURRENT_LIST_DIR}/web_routing_bench.cpp)
qarn_settings(web_routing_bench)
target_link_libraries(web_routing_bench PRIVATE qarn_web benchmark::benchmark)

# Resident memory of a server (the lab, cidwatch) while 1,000 clients hold unfinished 1 MiB
# heads, and after they leave.
add_executable(held_heads ${CMAKE_CURRENT_LIST_DIR}/held_heads.cpp)
qarn_settings(held_heads)

# Resident memory and CPU of the engine while clients hold requests whose "100 Continue" cannot
# be written (a server of its own in a child process).
add_executable(stuck_continue ${CMAKE_CURRENT_LIST_DIR}/stuck_continue.cpp)
qarn_settings(stuck_continue)
target_link_libraries(stuck_continue PRIVATE qarn_web)
