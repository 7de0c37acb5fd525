# `cmake --build <build> --target emoji_speed` runs bench/emoji_speed.sh on this build's
# binary: `pelmora emoji` against pango-view, whole processes, with hyperfine.
add_custom_target(emoji_speed
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/emoji_speed.sh $<TARGET_FILE:pelmora>
  DEPENDS pelmora
  USES_TERMINAL)
