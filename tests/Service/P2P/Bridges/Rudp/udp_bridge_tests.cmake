# The reliable-UDP bridge: its TCB table in process on the virtual P2P clock.
cv_unit_tests(p2p_rudp_tests tests/Service/P2P/Bridges/Rudp cv_p2p_bridges)
target_include_directories(p2p_rudp_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/Service/P2P/Transport)
