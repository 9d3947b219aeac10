# Reliable UDP on a real interface: the handshake of two bridges, and 4 KiB and
# 64 KiB blobs through two transports and their bridges (root: it makes its
# own network namespace).
cv_bench(rudp_bridge_bench ${CMAKE_CURRENT_LIST_DIR}/RudpBridgeBench.cpp cv_p2p_bridges cv_p2p_transport)
target_include_directories(rudp_bridge_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/Service/P2P/Transport
                           ${PROJECT_SOURCE_DIR}/tests/Service/P2P/Bridges/Rudp)
