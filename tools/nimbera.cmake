add_executable(nimbera ${CMAKE_CURRENT_SOURCE_DIR}/nimbera_main.cpp)
target_link_libraries(nimbera PRIVATE engine)
# The public task API and status codes (engine/include/); the magnet fetch's
# own engine task and the settings store still come from internal headers.
target_include_directories(nimbera PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(nimbera PRIVATE NIMBERA_VERSION="0.1.0")
set_target_properties(nimbera PROPERTIES ENABLE_EXPORTS ON)
