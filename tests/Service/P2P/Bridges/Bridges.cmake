# Unit tests of the NAT-traversing bridges (fake port mapper, virtual clock;
# sockets in a network namespace of the test's own, skipped without root).
cv_unit_tests(p2p_bridges_tests tests/Service/P2P/Bridges cv_p2p_bridges)
