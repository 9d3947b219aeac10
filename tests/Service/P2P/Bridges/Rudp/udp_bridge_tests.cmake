# The reliable-UDP bridge: its TCB table in process on the virtual P2P clock,
# and a real bridge over a namespace's own interface driven by a scripted
# reliable-UDP peer written from the segment format (root; skipped without).
cv_unit_tests(p2p_rudp_tests tests/Service/P2P/Bridges/Rudp cv_p2p_bridges)
target_include_directories(p2p_rudp_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/Service/P2P/Transport)

add_executable(rudp_probe ${CMAKE_CURRENT_LIST_DIR}/peer/RudpProbe.cpp)
target_link_libraries(rudp_probe PRIVATE cv_p2p_bridges)
add_test(NAME rudp_peer_table
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/peer)
set(_rudp_peer_env "PYTHONDONTWRITEBYTECODE=1;RUDP_PROBE=$<TARGET_FILE:rudp_probe>")
if(CV_SANITIZE OR CV_SANITIZE_THREAD)
  # A sanitized probe reads a flood several times slower (the flood rows say how).
  list(APPEND _rudp_peer_env "RUDP_PROBE_SANITIZED=1")
endif()
set_tests_properties(rudp_peer_table PROPERTIES
                     LABELS unit
                     TIMEOUT 300
                     ENVIRONMENT "${_rudp_peer_env}")
