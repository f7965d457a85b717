add_executable(nimbera ${CMAKE_CURRENT_SOURCE_DIR}/nimbera_main.cpp)
target_link_libraries(nimbera PRIVATE engine)
# The public task API, plus the download manager's status codes for the messages.
target_include_directories(nimbera PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(nimbera PRIVATE NIMBERA_VERSION="0.1.0")
set_target_properties(nimbera PROPERTIES ENABLE_EXPORTS ON)
