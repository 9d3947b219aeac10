# The TAP road: frames through a real cvtap interface (as root, in a network
# namespace of the benchmark's own) and the outbound classification alone.
cv_bench(host_bench ${CMAKE_CURRENT_LIST_DIR}/HostBench.cpp cv_host)
