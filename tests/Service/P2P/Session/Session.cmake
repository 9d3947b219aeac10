# Unit tests of KSIP messages, the KSIP parser, INVITE transactions, the
# name-and-value body parser, the list splitter, the direct-connect bodies and
# endpoint lists, and the bridge registrar.
cv_unit_tests(p2p_session_tests tests/Service/P2P/Session cv_p2p_session)
# The master session's tests drive it on the transport tests' virtual clock
# with their in-memory bridges.
target_include_directories(p2p_session_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/Service/P2P/Transport)
