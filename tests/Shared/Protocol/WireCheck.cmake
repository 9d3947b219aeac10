# Every message class of protocol types 1, 3 and 7, both ways, against the
# independent Python codec of the stand-ins (Debian's python3 with python3-lzo).
add_executable(wire_vector_tool ${CMAKE_CURRENT_LIST_DIR}/tools/WireVectorTool.cpp)
target_link_libraries(wire_vector_tool PRIVATE cv_protocol)
add_test(NAME wire_crosscheck
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
                 ${CMAKE_CURRENT_LIST_DIR}/test_wire_crosscheck.py)
set_tests_properties(wire_crosscheck PROPERTIES
                     LABELS python
                     TIMEOUT 60
                     ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;WIRE_VECTOR_TOOL=$<TARGET_FILE:wire_vector_tool>")
