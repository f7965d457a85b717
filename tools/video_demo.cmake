# nimbera-video-demo: ffmpeg's test pattern through the video view in the
# desktop window (three size modes, a two-line subtitle).
if(TARGET ui_host_gtk)
  add_executable(nimbera-video-demo ${CMAKE_CURRENT_SOURCE_DIR}/video_demo.cpp)
  target_link_libraries(nimbera-video-demo PRIVATE ui_host_gtk app app_media)
  # The demo stands in for the player library's open: it sets the output
  # pixel format the library would report.
  target_include_directories(nimbera-video-demo PRIVATE ${CMAKE_SOURCE_DIR}/support/qiv_player_lib/src)
endif()
