# One-way throughput of framed links (plain and TLS) beside raw TCP.
cv_bench(net_bench NetBench.cpp cv_net)
