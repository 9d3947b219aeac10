// Where the signalling reads this host's global IPv6 address: the direct-connect
// request offers it (r112) and SelectBestBridge uses IPv6 only when both sides
// have one. Tests fix the answer instead of depending on the host's interfaces.
// Main thread only.
#pragma once

#include <string>

// This host's global IPv6 address, or empty: GetIPv6GlobalAddress unless a
// test has fixed the answer.
std::string ReadLocalIPv6Address();

// Fixes what ReadLocalIPv6Address returns (null: read the host again).
void SetLocalIPv6AddressForTest(const char* address);
