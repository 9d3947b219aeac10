# The direct tunnel against an independent peer in Python (Debian's python3
# with python3-cryptography and python3-lzo, the stand-in's codec): the Python
# side plays the other computer against our real peer manager and peer object.
add_executable(direct_peer_harness ${CMAKE_CURRENT_LIST_DIR}/tools/DirectPeerHarness.cpp)
target_link_libraries(direct_peer_harness PRIVATE cv_peer)
target_include_directories(direct_peer_harness PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
add_test(NAME direct_peer_python
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tools/direct_peer.py
                 $<TARGET_FILE:direct_peer_harness>)
set_tests_properties(direct_peer_python PROPERTIES LABELS python TIMEOUT 300
                     ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
