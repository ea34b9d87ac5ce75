# Container statistics: one line decoded into its record, and the lab watching 50 containers.
add_executable(containers_bench ${CMAKE_CURRENT_LIST_DIR}/containers_bench.cpp)
qarn_settings(containers_bench)
target_link_libraries(containers_bench PRIVATE qarn_containers qarn_docker qarn_testsupport_web qarn_log fmt::fmt benchmark::benchmark)
target_compile_definitions(containers_bench PRIVATE QARN_DOCKER_TESTDATA="${PROJECT_SOURCE_DIR}/libs/docker/testdata")
