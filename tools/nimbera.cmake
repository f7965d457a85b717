add_executable(nimbera ${CMAKE_CURRENT_SOURCE_DIR}/nimbera_main.cpp)
target_link_libraries(nimbera PRIVATE engine_runtime)
set_target_properties(nimbera PROPERTIES ENABLE_EXPORTS ON)
