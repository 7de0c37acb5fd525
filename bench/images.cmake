# Image service benchmarks (run by hand, see bench/mask_speed.sh):
#   build/release/bench/decode_only FILE...               libspng row decoding alone
#   build/release/bench/image_path OUT_FOLDER FILE...     decode + stretched mask write
#   bench/mask_speed.sh [PELMORA_BINARY]                  both against `pelmora mask`
add_executable(decode_only ${CMAKE_CURRENT_LIST_DIR}/decode_only.cpp)
target_link_libraries(decode_only PRIVATE PkgConfig::SPNG)
target_include_directories(decode_only PRIVATE ${PROJECT_SOURCE_DIR})

add_executable(image_path ${CMAKE_CURRENT_LIST_DIR}/image_path.cpp)
target_link_libraries(image_path PRIVATE pelmora_image)
