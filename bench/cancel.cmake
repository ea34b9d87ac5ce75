# A handler's cancellation: from the client's close to the handler's end.
add_executable(cancel_bench ${CMAKE_CURRENT_LIST_DIR}/cancel_bench.cpp)
qarn_settings(cancel_bench)
target_link_libraries(cancel_bench PRIVATE qarn_web qarn_testsupport_web benchmark::benchmark)
