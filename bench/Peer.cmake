cv_bench(peer_bench ${CMAKE_CURRENT_LIST_DIR}/PeerBench.cpp cv_peer)
