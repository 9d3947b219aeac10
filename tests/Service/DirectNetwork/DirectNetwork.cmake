# Two real cvservice behind nftables NATs (root, network namespaces named
# with the test's pid): their peers move from the relayed tunnel to a direct
# encrypted socket where the NATs allow it. One row per pair of NATs.
add_test(NAME cvservice_direct_network
         COMMAND /usr/bin/python3 -m pytest -q -s -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(cvservice_direct_network PROPERTIES
                     LABELS "e2e;nat"
                     TIMEOUT 3000
                     ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;CVSERVICE=$<TARGET_FILE:cvservice>")
