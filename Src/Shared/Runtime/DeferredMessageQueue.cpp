#include "DeferredMessageQueue.h"

#include <new>

#include "TraceLog.h"

CDeferredMessageQueue::CDeferredMessageQueue(CMsgrWndBase* target) : m_target(target) {}

CDeferredMessageQueue::~CDeferredMessageQueue()
{
    if (m_destroyed) *m_destroyed = true;
}

BOOL CDeferredMessageQueue::Enter() { return ++m_depth == 1 ? TRUE : FALSE; }

void CDeferredMessageQueue::Push(UINT msg, WPARAM wParam, LPARAM lParam)
{
    try {
        m_messages.push_back(CEntry{msg, wParam, lParam});
    } catch (const std::bad_alloc&) {
        g_TraceLog.TraceE(TRACE_ERROR | TRACE_CAT_ALL, "CDeferredMessageQueue: message %u dropped, out of memory", msg);
    }
}

void CDeferredMessageQueue::Leave()
{
    m_depth--;
    if (m_draining) return; // a replayed handler: the replaying Leave goes on
    if (m_depth != 0) return;

    // The flag lives in this frame: a replayed handler that deletes the owner
    // deletes this object, whose destructor sets it, and from then on nothing
    // here may be read or written.
    bool destroyed = false;
    m_destroyed = &destroyed;
    m_draining = TRUE;
    while (m_target && !m_messages.empty()) {
        CEntry e = m_messages.front();
        m_messages.pop_front();
        m_target->OnMessage(e.msg, e.wParam, e.lParam);
        if (destroyed) return;
        if (m_depth != 0) break; // the handler did not leave: stop replaying
    }
    m_draining = FALSE;
    m_destroyed = nullptr;
}
