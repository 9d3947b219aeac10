// The message loop's hand-over: a message posted on another thread and
// dispatched to its window's OnMessage on the loop thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "MsgrWndBase.h"

namespace {

class CountingWindow : public CMsgrWndBase {
public:
    std::atomic<uint64_t> count{0};
    LRESULT OnMessage(UINT message, WPARAM, LPARAM) override
    {
        if (message == WM_USER) count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return 0;
    }
};

// Throughput: a producer posts as fast as it can while this thread runs the
// loop; one iteration is one message taken and dispatched.
void BM_PostToLoopStream(benchmark::State& state)
{
    CountingWindow window;
    window.CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
    const uint64_t total = state.max_iterations;
    std::thread producer([&] {
        for (uint64_t i = 0; i < total; i++) PostMessage(window.GetHwnd(), WM_USER, i, 0);
    });
    MSG msg = {};
    for (auto _ : state) GetMessage(&msg, 0, 0, 0);
    producer.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostToLoopStream)->UseRealTime();

// Latency: the producer posts one message and waits until it was dispatched
// before the next, so every message pays the loop thread's wake-up.
void BM_PostToLoopPingPong(benchmark::State& state)
{
    CountingWindow window;
    window.CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
    const uint64_t total = state.max_iterations;
    std::thread producer([&] {
        for (uint64_t i = 0; i < total; i++) {
            PostMessage(window.GetHwnd(), WM_USER, i, 0);
            while (window.count.load(std::memory_order_acquire) <= i) {}
        }
    });
    MSG msg = {};
    for (auto _ : state) GetMessage(&msg, 0, 0, 0);
    producer.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostToLoopPingPong)->UseRealTime();

} // namespace

namespace {

// Reference: post and dispatch on the same thread, no hand-over, no wake-up.
void BM_PostAndPumpSameThread(benchmark::State& state)
{
    CountingWindow window;
    window.CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
    for (auto _ : state) {
        PostMessage(window.GetHwnd(), WM_USER, 0, 0);
        PumpPendingMessages();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostAndPumpSameThread);

} // namespace
