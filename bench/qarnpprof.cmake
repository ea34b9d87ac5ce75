# The profiling page's viewer proxy: one GET through the lab's route to a local viewer, and the
# link rewriting of viewer HTML.
add_executable(qarnpprof_bench ${CMAKE_CURRENT_LIST_DIR}/qarnpprof_bench.cpp ${PROJECT_SOURCE_DIR}/libs/web/test_client.cpp)
target_link_libraries(qarnpprof_bench PRIVATE qarn_qarnpprof qarn_web Boost::system benchmark::benchmark)
