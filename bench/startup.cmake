# qarn-lab from exec to serving, and its idle resident memory (root: fixed paths under /qarnapp).
add_executable(startup_bench ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp)
qarn_settings(startup_bench)
target_link_libraries(startup_bench PRIVATE qarn_testsupport benchmark::benchmark)
add_dependencies(startup_bench qarn-lab qarn-standin-gateway)
target_compile_definitions(startup_bench PRIVATE
  QARN_LAB_BINARY="$<TARGET_FILE:qarn-lab>"
  QARN_STANDIN_GATEWAY="$<TARGET_FILE:qarn-standin-gateway>")
