# ProtocolFuzzTest replays the packet-stream fuzz entry on random and damaged
# packets in every build.
target_sources(protocol_tests PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/PacketStreamFuzz.cpp)
