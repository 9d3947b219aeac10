# Self-tests of the Python stand-ins (server stand-in, UI-RPC client, codec).
# Debian's interpreter on purpose: the stand-ins use only its packages.
add_test(NAME standin_selftest
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(standin_selftest PROPERTIES
                     LABELS python
                     TIMEOUT 120
                     ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
