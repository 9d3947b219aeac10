// Test helpers for code that reports through posted window messages: a window
// that records what reaches it, and a bounded pump of the process's queue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "MsgrWndBase.h"

struct RecordedMessage {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// A message-only window on the process's window system that keeps every message
// it is given (WM_MSGR_CREATE aside). An optional handler runs after recording.
class CRecordingWindow : public CMsgrWndBase {
public:
    CRecordingWindow() { EXPECT_EQ(CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE), S_OK); }

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_MSGR_CREATE) return 0;
        seen.push_back({message, wParam, lParam});
        if (onMessage) onMessage(seen.back());
        return 0;
    }

    std::vector<RecordedMessage> seen;
    std::function<void(const RecordedMessage&)> onMessage;
};

// Dispatches queued messages until done() holds or timeoutMs passed; returns
// done() at the end.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        PumpPendingMessages();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Dispatches queued messages for ms milliseconds.
inline void PumpFor(int ms)
{
    PumpUntil([] { return false; }, ms);
}
