cv_bench(protocol_bench ${CMAKE_CURRENT_LIST_DIR}/ProtocolBench.cpp cv_protocol)
