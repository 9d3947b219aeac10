# Unit tests of the P2P transport (virtual clock, in-memory bridges; the
# interface-list tests make their own network namespace and skip without root).
cv_unit_tests(p2p_transport_tests tests/Service/P2P/Transport cv_p2p_transport)

# NAT detection and port mapper tests start the echo-server stand-in.
target_compile_definitions(p2p_transport_tests PRIVATE
                           CV_ECHO_STANDIN="${PROJECT_SOURCE_DIR}/tests/standin/echo_standin.py")

# NAT detection and both port mappers through NATs built with nftables in
# network namespaces of the test's own: a small program run in the host's
# namespace, driven by a pytest harness (root and nftables; skipped without).
add_executable(nat_probe ${CMAKE_CURRENT_LIST_DIR}/nat/NatProbe.cpp)
target_link_libraries(nat_probe PRIVATE cv_p2p_transport)
add_test(NAME nat_table
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/nat)
set_tests_properties(nat_table PROPERTIES
                     LABELS nat
                     TIMEOUT 600
                     ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;NAT_PROBE=$<TARGET_FILE:nat_probe>;ECHO_STANDIN=${PROJECT_SOURCE_DIR}/tests/standin/echo_standin.py")
