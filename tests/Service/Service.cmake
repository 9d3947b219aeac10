# Unit tests of the service host (service instance, Client.xml, UI-RPC server)
# and of the facades of the peer tunnels and the virtual network.
cv_unit_tests(service_tests tests/Service cv_service)
cv_unit_tests(peer_tests tests/Service/Peer cv_peer)
