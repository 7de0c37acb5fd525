# Segmentation engine benchmarks (run by hand):
#   build/release/bench/segmentation_bench            speed of one pass and of each level
#   bench/quality.py                                  mask quality of build/release/pelmora
add_executable(segmentation_bench segmentation_bench.cpp)
target_link_libraries(segmentation_bench PRIVATE pelmora_segmentation benchmark::benchmark)
