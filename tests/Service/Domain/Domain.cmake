# Unit tests of domain resolution, the DNS cache and the web service client.
cv_unit_tests(domain_tests tests/Service/Domain cv_domain)
