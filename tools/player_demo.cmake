# nimbera-player-demo: a local file played through the player bridge, picture
# in the desktop window and sound on the default OpenAL output.
if(TARGET ui_host_gtk)
  add_executable(nimbera-player-demo ${CMAKE_CURRENT_SOURCE_DIR}/player_demo.cpp)
  target_link_libraries(nimbera-player-demo PRIVATE ui_host_gtk app app_media)
endif()
