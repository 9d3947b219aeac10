# Unit tests of the P2P engine's front door: the instance, the devices and the
# engine's stop while work is queued or other threads call in.
cv_unit_tests(p2p_device_tests tests/Service/P2P/Device cv_p2p_device)

# Two engines, each in a harness process with the test bridge kinds, negotiate
# through a relay stand-in that plays the server's KSIP relay.
add_executable(p2p_engine_harness
               ${CMAKE_CURRENT_LIST_DIR}/engines/EngineHarness.cpp
               ${CMAKE_CURRENT_LIST_DIR}/engines/TestBridge.cpp)
target_link_libraries(p2p_engine_harness PRIVATE cv_p2p_device)
target_include_directories(p2p_engine_harness PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_test(NAME p2p_two_engines
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/engines)
set_tests_properties(p2p_two_engines PROPERTIES
                     LABELS unit
                     TIMEOUT 300
                     ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;P2P_ENGINE_HARNESS=$<TARGET_FILE:p2p_engine_harness>")
