# The P2P transport: chunking and reassembly against memcpy, two transports
# over the in-memory bridge pair, chunk parsing. Uses the tests' virtual clock
# and in-memory bridges.
cv_bench(p2p_transport_bench ${CMAKE_CURRENT_LIST_DIR}/P2PTransportBench.cpp cv_p2p_transport)
target_include_directories(p2p_transport_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/Service/P2P/Transport)
