# Access control between the two computers of the demo network (root): ACL
# documents changed mid-run, forged and spoofed frames, the packet filter.
add_test(NAME cvservice_access_control
         COMMAND /bin/bash ${PROJECT_SOURCE_DIR}/tests/Service/e2e/in-test-namespaces.sh
                 /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(cvservice_access_control PROPERTIES
                     LABELS e2e
                     TIMEOUT 600
                     SKIP_RETURN_CODE 77
                     ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;CVSERVICE=$<TARGET_FILE:cvservice>")
