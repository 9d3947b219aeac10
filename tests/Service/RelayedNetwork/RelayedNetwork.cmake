# Two real cvservice processes joined through the server stand-in, each in a
# network and mount namespace of its own (root), built by scripts/demo-network:
# pings both ways, a TCP transfer, a dropped link, with LZO off and on.
add_test(NAME cvservice_relayed_network
         COMMAND /bin/bash ${PROJECT_SOURCE_DIR}/tests/Service/e2e/in-test-namespaces.sh
                 /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(cvservice_relayed_network PROPERTIES
                     LABELS e2e
                     TIMEOUT 900
                     SKIP_RETURN_CODE 77
                     ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;CVSERVICE=$<TARGET_FILE:cvservice>")
