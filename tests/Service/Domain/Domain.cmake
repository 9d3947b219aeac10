# Unit tests of domain resolution, the DNS cache and the web service client.
cv_unit_tests(domain_tests tests/Service/Domain cv_domain)

# End to end against Python stand-ins: an HTTPS domain web service with a test CA
# made at test time, the external-address page and tinyproxy as the HTTP proxy.
# domain_probe drives our client; Debian's interpreter runs the stand-ins.
add_executable(domain_probe ${CMAKE_CURRENT_LIST_DIR}/probe/DomainProbe.cpp)
target_link_libraries(domain_probe PRIVATE cv_domain)
add_test(NAME domain_service_e2e
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/test_domain_service.py)
set_tests_properties(domain_service_e2e PROPERTIES
                     LABELS python
                     TIMEOUT 300
                     ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;DOMAIN_PROBE=$<TARGET_FILE:domain_probe>")
