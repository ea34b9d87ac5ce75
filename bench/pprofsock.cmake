# The lab's profiling socket: how soon a CPU profile ends once its client has gone, and what a
# viewer's routes cost the engine to add and take back.
add_executable(pprofsock_bench ${CMAKE_CURRENT_LIST_DIR}/pprofsock_bench.cpp)
qarn_settings(pprofsock_bench)
target_link_libraries(pprofsock_bench PRIVATE qarn_pprofsock qarn_web benchmark::benchmark)
