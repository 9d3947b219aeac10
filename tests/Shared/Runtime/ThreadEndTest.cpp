#include "ThreadEnd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<int> g_released{0};
std::atomic<void*> g_last{nullptr};

void Release(void* value)
{
    g_last = value;
    g_released++;
}

} // namespace

// The value a thread registered last is released once when it ends; a thread
// that registered nothing releases nothing.
TEST(ThreadEndKey, ReleasesEachThreadsLastValueAtItsEnd)
{
    static CThreadEndKey key(Release);
    int first = 0, second = 0;
    std::thread([&] {
        EXPECT_TRUE(key.Register(&first));
        EXPECT_TRUE(key.Register(&second));
        EXPECT_FALSE(key.Register(nullptr));
        EXPECT_EQ(g_released, 0);
    }).join();
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(g_last, &second);
    std::thread([] {}).join();
    EXPECT_EQ(g_released, 1);
}
