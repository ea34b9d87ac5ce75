# Reading request bodies and statistics lines with libs/json beside the library parser itself.
add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp)
qarn_settings(json_bench)
target_link_libraries(json_bench PRIVATE qarn_json benchmark::benchmark)
target_compile_definitions(json_bench PRIVATE QARN_DOCKER_TESTDATA="${PROJECT_SOURCE_DIR}/libs/docker/testdata")
