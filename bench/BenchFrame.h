// The frames the tunnel benchmarks send: an IPv4 Ethernet frame to dst whose
// bytes are a repeating pattern (compressible) or random.
#pragma once

#include <cstring>
#include <random>
#include <vector>

#include "Types.h"

inline std::vector<BYTE> BenchFrame(DWORD length, bool random, DWORD dst)
{
    std::vector<BYTE> f(length);
    std::mt19937 gen(7);
    for (DWORD i = 0; i < length; i++) f[i] = random ? static_cast<BYTE>(gen()) : static_cast<BYTE>(i % 13);
    f[12] = 0x08;
    f[13] = 0x00;
    if (length >= 34) memcpy(&f[30], &dst, 4);
    return f;
}
