// CDeferredMessageQueue: the re-entrancy guard of one window object's OnMessage.
//
// A handler may call code that dispatches further messages, or calls OnMessage
// directly, so a second message for the same object could run in the middle of
// the first. The guard keeps such a message and replays it, in arrival order,
// through the target's OnMessage once the outermost handler has finished:
//
//     LRESULT CBridge::OnMessage (UINT msg, WPARAM wp, LPARAM lp)
//     {
//         if (!m_guard.Enter () && IsDeferred (msg)) {
//             m_guard.Push (msg, wp, lp);
//             m_guard.Leave ();
//             return 0;
//         }
//         if (msg == WM_BRIDGE_DELETE) { delete this; return 0; } // no Leave
//         ...handle...
//         m_guard.Leave ();
//         return 0;
//     }
//
// A replayed handler may destroy the owner, and with it this guard: the replay
// then stops without touching the destroyed guard again.
//
// Owner: a member of the window object it guards; its target is that object.
// Threads: the window thread only; no lock.
#pragma once

#include <deque>

#include "MsgrWndBase.h"

class CDeferredMessageQueue {
public:
    // target may be set later with SetTarget; without one nothing is replayed.
    explicit CDeferredMessageQueue(CMsgrWndBase* target = nullptr);
    // Tells a replay in progress that the guard is gone.
    ~CDeferredMessageQueue();
    CDeferredMessageQueue(const CDeferredMessageQueue&) = delete;
    CDeferredMessageQueue& operator=(const CDeferredMessageQueue&) = delete;

    void SetTarget(CMsgrWndBase* target) { m_target = target; }

    // Raises the depth; TRUE when this is the outermost handler (depth now 1).
    BOOL Enter();
    // Keeps a message for replay after the outermost handler. A message that
    // cannot be kept for want of memory is dropped with a trace line.
    void Push(UINT msg, WPARAM wParam, LPARAM lParam);
    // Lowers the depth; back at depth 0 replays the kept messages oldest first,
    // including those pushed by replayed handlers. A Leave from a replayed
    // handler only lowers the depth.
    void Leave();

    LONG GetDepth() const { return m_depth; }
    DWORD GetCount() const { return static_cast<DWORD>(m_messages.size()); }

private:
    struct CEntry {
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
    };

    std::deque<CEntry> m_messages; // oldest first
    LONG m_depth = 0;              // handlers of the owner now running
    CMsgrWndBase* m_target = nullptr;
    BOOL m_draining = FALSE;       // a Leave is replaying
    bool* m_destroyed = nullptr;   // the replaying frame's flag, set by the destructor
};
