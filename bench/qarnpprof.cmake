# The profiling page's viewer proxy: one GET through the lab's route to a local viewer; the page
# with the export list fetched over HTTPS; and the link rewriting of viewer HTML.
add_executable(qarnpprof_bench ${CMAKE_CURRENT_LIST_DIR}/qarnpprof_bench.cpp)
qarn_settings(qarnpprof_bench)
target_link_libraries(qarnpprof_bench PRIVATE qarn_qarnpprof qarn_web qarn_testsupport_web benchmark::benchmark)
