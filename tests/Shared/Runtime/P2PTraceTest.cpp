#include "P2PTrace.h"

#include <gtest/gtest.h>

namespace {

// It formats nothing: even a format whose arguments do not match is harmless.
TEST(P2PTraceTest, RecordsNothingAndReadsNoArgument)
{
    P2PTrace("%hs@%p: %s %d", "CBridge::Connect", nullptr);
    P2PTrace(nullptr);
    SUCCEED();
}

} // namespace
