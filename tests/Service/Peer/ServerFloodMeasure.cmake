# What one large server message costs (peak memory, time on the link's
# thread, peers kept, trace bytes): a measuring program, not a test.
add_executable(server_flood_measure ${CMAKE_CURRENT_LIST_DIR}/tools/ServerFloodMeasure.cpp)
target_link_libraries(server_flood_measure PRIVATE cv_peer PkgConfig::LZO2)
target_include_directories(server_flood_measure PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
