cv_bench(tunnel_p2p_bench ${CMAKE_CURRENT_LIST_DIR}/TunnelP2PBench.cpp cv_peer)
