add_executable(nimbera ${CMAKE_CURRENT_SOURCE_DIR}/nimbera_main.cpp)
target_link_libraries(nimbera PRIVATE engine)
# The self-check reads the runtime's internal modules until the public task API exists.
target_include_directories(nimbera PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(nimbera PROPERTIES ENABLE_EXPORTS ON)
