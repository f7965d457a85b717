# nimbera-share: the Wi-Fi share client on the command line (the application's
# share module over the download engine).
add_executable(nimbera-share ${CMAKE_CURRENT_SOURCE_DIR}/nimbera_share_main.cpp)
target_link_libraries(nimbera-share PRIVATE app)
target_include_directories(nimbera-share PRIVATE ${CMAKE_SOURCE_DIR})
