# The direct bridges: TCP frame parsing of one receive buffer full of frames.
cv_bench(p2p_bridges_bench ${CMAKE_CURRENT_LIST_DIR}/P2PBridgesBench.cpp cv_p2p_bridges)
