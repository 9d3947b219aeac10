# Unit tests of the NAT-traversing bridges (fake port mapper, virtual clock;
# sockets in a network namespace of the test's own, skipped without root), the
# TCP framing, the TCP bridge pair and the direct bridge over fake inner bridges.
cv_unit_tests(p2p_bridges_tests tests/Service/P2P/Bridges cv_p2p_bridges)
target_include_directories(p2p_bridges_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/Service/P2P/Transport)
