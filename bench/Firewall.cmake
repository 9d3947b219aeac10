# The firewall's inbound road (modes 1 and 2, connection tables of growing
# size) and the packet filter with the outbound classification.
cv_bench(firewall_bench ${CMAKE_CURRENT_LIST_DIR}/FirewallBench.cpp cv_peer)
