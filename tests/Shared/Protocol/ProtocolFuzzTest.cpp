/*
 * Drives the fuzz entry from gtest with 3000 inputs. Even rounds are random byte strings. Odd
 * rounds join three well-formed seed packets and XOR up to three random bytes. A crash or abort
 * fails the run; the return value itself is only compared with 0.
 */
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "WireBytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Replays the fuzz entry on random bytes and on damaged copies of real
// packets, so every build runs the hostile-input paths.
TEST(ProtocolFuzz, SurvivesRandomAndMutatedInput)
{
    // The fixed seed makes every run replay the same 3000 inputs, so a failure reproduces.
    std::mt19937 rng(77);
    // The seeds are built by MakeWirePacket with correct sums, so lightly damaged copies still
    // reach the queue and the loaders.
    std::vector<std::vector<uint8_t>> seeds = {
        MakeWirePacket(3, 99, WireBytes().u32(1).u32(2).u8(1).u16(5).raw("hello").b),
        MakeWirePacket(3, 107, WireBytes().u32(2).str("10.0.0.1").str("{11111111-2222-3333-4444-555555555555}").b),
        MakeWirePacket(1, 34, WireBytes().str("v").u8(1).u16(0).str("{11111111-2222-3333-4444-555555555555}").b),
        MakeWirePacket(3, 102, WireBytes().str("{11111111-2222-3333-4444-555555555555}").u32(1).b),
    };
    for (int round = 0; round < 3000; round++) {
        std::vector<uint8_t> input;
        if (round % 2 == 0) {
            // The length runs from 0 to 399, so the empty input is covered as well.
            input.resize(rng() % 400);
            for (auto& b : input) b = static_cast<uint8_t>(rng());
        } else {
            for (int k = 0; k < 3; k++) {
                const auto& s = seeds[rng() % seeds.size()];
                input.insert(input.end(), s.begin(), s.end());
            }
            // The input holds at least three packets of 40 or more bytes here, so the modulo never
            // divides by zero. A flip whose random byte is 0 changes nothing.
            for (int flips = rng() % 4; flips > 0; flips--) input[rng() % input.size()] ^= static_cast<uint8_t>(rng());
        }
        ASSERT_EQ(0, LLVMFuzzerTestOneInput(input.data(), input.size()));
    }
}
