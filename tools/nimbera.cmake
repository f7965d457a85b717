add_executable(nimbera ${CMAKE_CURRENT_SOURCE_DIR}/nimbera_main.cpp)
target_link_libraries(nimbera PRIVATE engine)
# Only the public task API and status codes (engine/include/, through the
# engine target) and the platform's log: no internal engine header is in reach.
target_compile_definitions(nimbera PRIVATE NIMBERA_VERSION="0.1.0")
set_target_properties(nimbera PROPERTIES ENABLE_EXPORTS ON)
