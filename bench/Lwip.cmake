# The user-mode TCP/IP device: one mapped connection's throughput beside the
# kernel's loopback, and an idle relay's CPU time (as root, in namespaces of the
# benchmark's own).
cv_bench(lwip_bench ${CMAKE_CURRENT_LIST_DIR}/LwipBench.cpp cv_host)
