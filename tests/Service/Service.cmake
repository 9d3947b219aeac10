# Unit tests of the service host (service instance, Client.xml, UI-RPC server)
# and of the facades of the peer tunnels and the virtual network.
cv_unit_tests(service_tests tests/Service cv_service)
cv_unit_tests(peer_tests tests/Service/Peer cv_peer)

# The real cvservice end to end (root: its own network namespace and a private
# install folder), against the server stand-in and a UI-RPC client.
add_test(NAME cvservice_e2e
         COMMAND /bin/bash ${CMAKE_CURRENT_LIST_DIR}/e2e/in-test-namespaces.sh
                 /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/e2e
                 --ignore=${CMAKE_CURRENT_LIST_DIR}/e2e/test_memory_runs_out.py)
set_tests_properties(cvservice_e2e PROPERTIES
                     LABELS e2e
                     TIMEOUT 420
                     SKIP_RETURN_CODE 77
                     ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;CVSERVICE=$<TARGET_FILE:cvservice>")

# Preloaded by the tests of memory running out: allocations fail at random.
add_library(failing_malloc MODULE ${PROJECT_SOURCE_DIR}/tests/tools/failing_malloc.c)

# The real cvservice while its allocations fail at random (root, as above);
# a test of its own, beside the others, for its runs take minutes.
add_test(NAME cvservice_memory_runs_out
         COMMAND /bin/bash ${CMAKE_CURRENT_LIST_DIR}/e2e/in-test-namespaces.sh
                 /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/e2e/test_memory_runs_out.py)
set_tests_properties(cvservice_memory_runs_out PROPERTIES
                     LABELS e2e
                     TIMEOUT 900
                     SKIP_RETURN_CODE 77
                     ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;CVSERVICE=$<TARGET_FILE:cvservice>;CV_FAILING_MALLOC=$<TARGET_FILE:failing_malloc>")
