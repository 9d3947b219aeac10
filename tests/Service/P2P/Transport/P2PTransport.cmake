# Unit tests of the P2P transport (virtual clock, in-memory bridges; the
# interface-list tests make their own network namespace and skip without root).
cv_unit_tests(p2p_transport_tests tests/Service/P2P/Transport cv_p2p_transport)
