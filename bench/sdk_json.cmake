# Record JSON of the platform API beside protobuf's own JSON printer and parser.
add_executable(sdk_json_bench ${CMAKE_CURRENT_LIST_DIR}/sdk_json_bench.cpp)
qarn_settings(sdk_json_bench)
target_link_libraries(sdk_json_bench PRIVATE qarn_sdk benchmark::benchmark)
