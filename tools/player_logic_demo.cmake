# nimbera-player-logic-demo: the player logic on local files in the terminal
# (position and rate each second, a definition switch, an .srt subtitle).
add_executable(nimbera-player-logic-demo ${CMAKE_CURRENT_SOURCE_DIR}/player_logic_demo.cpp)
target_link_libraries(nimbera-player-logic-demo PRIVATE app app_media)
