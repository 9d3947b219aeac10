# The server link's relayed road: a frame's routed packet handed to the link,
# sent on the caller's thread or queued for the link's sender.
cv_bench(serverlink_bench ${CMAKE_CURRENT_LIST_DIR}/ServerLinkBench.cpp cv_serverlink)
