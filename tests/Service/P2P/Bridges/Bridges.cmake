# Unit tests of the NAT-traversing bridges (fake port mapper, virtual clock;
# sockets in a network namespace of the test's own, skipped without root), the
# TCP framing, the TCP bridge pair and the direct bridge over fake inner bridges.
cv_unit_tests(p2p_bridges_tests tests/Service/P2P/Bridges cv_p2p_bridges)
target_include_directories(p2p_bridges_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/Service/P2P/Transport)

# Two direct bridges through nftables NATs in network namespaces of the test's
# own: a small program per host, the signalling relayed by a pytest harness
# (root and nftables; skipped without).
add_executable(bridge_probe ${CMAKE_CURRENT_LIST_DIR}/nat/BridgeProbe.cpp)
target_link_libraries(bridge_probe PRIVATE cv_p2p_bridges)
add_test(NAME bridge_nat_table
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/nat)
set_tests_properties(bridge_nat_table PROPERTIES
                     LABELS nat
                     TIMEOUT 900
                     ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;BRIDGE_PROBE=$<TARGET_FILE:bridge_probe>;ECHO_STANDIN=${PROJECT_SOURCE_DIR}/tests/standin/echo_standin.py")
