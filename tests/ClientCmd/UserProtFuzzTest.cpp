#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "UserProtFuzz.h"
#include "WireBytes.h"

// Replays the fuzz entry's check of the user-protocol readers on random bytes
// and on damaged copies of real answers, so every build runs the hostile-input
// paths: each reader refuses the bytes or loads an object that stores and
// loads back the same. Reads out of bounds and leaks are the sanitizer
// builds' to find on the same runs.
TEST(UserProtFuzz, EveryLoadRefusesOrRoundTrips)
{
    // Distinct GUIDs, so that a reader taking two of them in the wrong order shows.
    const char* g = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
    const char* h = "{11111111-2222-3333-4444-555555555555}";
    const char* k = "{ABCDEF01-2345-6789-ABCD-EF0123456789}";
    std::mt19937 rng(17);
    std::vector<uint8_t> presence = WireBytes().u16(0).u16(1).str(g).str(h).str("pc").u32(10).str("a").str("L").b;
    std::vector<uint8_t> inner = MakeWirePacket(2, 71, presence);
    std::vector<std::vector<uint8_t>> seeds = {
        presence,
        WireBytes().u16(0).u32(2).str("Custom Logo 1").str("x").str("n").str("v").b,                  // settings
        WireBytes().u16(0).u16(1).str(g).str("pc").str("").u32(1).str("a").str("WIN").str("").b,       // computers
        WireBytes().u16(0).u16(2).str(g).str(h).str(k).str(h).str(k).str(g).b,                         // user view
        WireBytes().str(g).str(h).str("10.0.0.7").b,                                                   // an event
        WireBytes().u16(2).str(g).str(h).str(k).b,                                                     // set category
        WireBytes().u8('1').u32(0).u8(3).str("1.2").u32(1).u32(2).str("f").str("i").str("t").str("m").str(g).str("s").b,
        WireBytes().u32(0).u32(static_cast<uint32_t>(inner.size())).raw(inner).b,                     // wrapped answer
    };
    for (size_t round = 0; round < 3000; round++) {
        std::vector<uint8_t> input = seeds[rng() % seeds.size()];
        if (round < seeds.size()) {
            input = seeds[round]; // each as it stands first
        } else if (round % 3 == 0) {
            input.resize(rng() % 300);
            for (auto& b : input) b = static_cast<uint8_t>(rng());
        } else {
            int flips = 1 + rng() % 4;
            for (int k = 0; k < flips && !input.empty(); k++) input[rng() % input.size()] = static_cast<uint8_t>(rng());
            if (rng() % 2) input.resize(rng() % (input.size() + 1));
        }
        ASSERT_EQ("", UserProtRoundTripFault(input.data(), input.size())) << "round " << round;
    }
}
