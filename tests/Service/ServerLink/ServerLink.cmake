# Tests of the server link. Unit tests (serverlink_tests) against fakes and a
# loopback listener; end-to-end tests drive the link in a process of its own
# (serverlink_driver) against the Python server stand-in in plain, agent and
# TLS modes. The end-to-end ones spawn processes: label e2e.
cv_unit_tests(serverlink_tests tests/Service/ServerLink cv_serverlink)

add_executable(serverlink_driver ${CMAKE_CURRENT_LIST_DIR}/e2e/ServerLinkDriver.cpp)
target_link_libraries(serverlink_driver PRIVATE cv_serverlink)

foreach(_suite link reconnect)
  add_test(NAME serverlink_e2e_${_suite}
           COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
                   ${CMAKE_CURRENT_LIST_DIR}/e2e/test_${_suite}.py)
  set_tests_properties(serverlink_e2e_${_suite} PROPERTIES
                       LABELS e2e
                       TIMEOUT 300
                       ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;SERVERLINK_DRIVER=$<TARGET_FILE:serverlink_driver>")
endforeach()
