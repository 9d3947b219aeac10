#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "WireBytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Replays the fuzz entry of the user-protocol readers on random bytes and on
// damaged copies of real answers, so every build runs the hostile-input paths.
TEST(UserProtFuzz, SurvivesRandomAndMutatedInput)
{
    const char* g = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
    std::mt19937 rng(17);
    std::vector<uint8_t> presence = WireBytes().u16(0).u16(1).str(g).str(g).str("pc").u32(10).str("a").str("L").b;
    std::vector<uint8_t> inner = MakeWirePacket(2, 71, presence);
    std::vector<std::vector<uint8_t>> seeds = {
        presence,
        WireBytes().u16(0).u32(2).str("Custom Logo 1").str("x").str("n").str("v").b,
        WireBytes().u16(0).u16(1).str(g).str("pc").str("").u32(1).str("a").str("WIN").str("").b,
        WireBytes().u32(0).u32(static_cast<uint32_t>(inner.size())).raw(inner).b,
    };
    for (int round = 0; round < 3000; round++) {
        std::vector<uint8_t> input = seeds[rng() % seeds.size()];
        if (round % 3 == 0) {
            input.resize(rng() % 300);
            for (auto& b : input) b = static_cast<uint8_t>(rng());
        } else {
            int flips = 1 + rng() % 4;
            for (int k = 0; k < flips && !input.empty(); k++) input[rng() % input.size()] = static_cast<uint8_t>(rng());
            if (rng() % 2) input.resize(rng() % (input.size() + 1));
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
}
