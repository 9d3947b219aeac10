# The host side of the virtual network: frame classification, the device queue,
# the device scripts and (as root, in namespaces of their own) the TAP device
# and the user-mode TCP/IP device with its TCP mappings.
cv_unit_tests(host_tests tests/Service/Host cv_host)
