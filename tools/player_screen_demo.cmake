# nimbera-player-screen-demo: the full-screen player on a local file in the
# desktop window (bars, gestures, lock, pop-ups), sound on the default output.
if(TARGET ui_host_gtk)
  add_executable(nimbera-player-screen-demo ${CMAKE_CURRENT_SOURCE_DIR}/player_screen_demo.cpp)
  target_link_libraries(nimbera-player-screen-demo PRIVATE ui_host_gtk app app_media)
endif()
