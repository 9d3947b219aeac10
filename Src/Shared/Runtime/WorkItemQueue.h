// CWorkItemQueue: a thread-safe first-in first-out queue of CMiniVector items
// with a closed state and a blocking take. The process-wide window-message
// queue and the queue of frames waiting for the virtual device derive from it.
//
// Ownership: an item belongs to the queue from a successful Push until the Pop
// that hands it out; items still queued when the queue is closed are given to
// FreeItem, which the subclass implements. A failed Push leaves the item with
// the caller.
//
// Threads: any thread may Push; usually one consumer Pops with waiting. Waits
// use a condition variable (never select). FreeItem runs under the queue's
// lock, so it must not take a lock that a pusher holds while pushing.
#pragma once

#include <pthread.h>

#include "MiniVector.h"
#include "Result.h"

class CWorkItemQueue {
public:
    // Empty and closed: the owner opens it when it starts using it.
    CWorkItemQueue();
    // Closes the queue (freeing what it holds), then drops the lock and the
    // condition. Subclasses must call Close() in their own destructor, since
    // FreeItem is theirs and is gone by the time this one runs.
    virtual ~CWorkItemQueue();
    CWorkItemQueue(const CWorkItemQueue&) = delete;
    CWorkItemQueue& operator=(const CWorkItemQueue&) = delete;

    // Lets pushes and pops through again. S_OK.
    HRESULT Open();
    // Refuses further pushes and pops, wakes every waiting Pop with
    // E_QUEUE_CLOSED and hands every queued item to FreeItem, head first.
    // May be called any number of times.
    HRESULT Close();
    // Appends item at the tail. E_QUEUE_CLOSED when closed (item not taken);
    // HRESULT_FROM_PTHREAD on a thread-library error.
    HRESULT Push(CMiniVectorNode* item);
    // Takes the head item. E_QUEUE_CLOSED when closed (also when it closes
    // during the wait); E_QUEUE_EMPTY when not waiting and empty.
    HRESULT Pop(CMiniVectorNode** out, BOOL wait);
    // As Pop, but moves every queued item, in order, to the tail of out in one
    // step: a consumer that drains in batches takes the lock once per batch
    // instead of once per item. The items are then the caller's.
    HRESULT PopAll(CMiniVectorBase* out, BOOL wait);

    bool IsClosed();
    DWORD GetCount();

protected:
    // Frees one item the queue still held when it was closed; may null *item.
    virtual void FreeItem(CMiniVectorNode** item) = 0;

private:
    // With m_lock held: waits (when asked) until an item is there. S_OK when
    // one is; the closed and empty results as for Pop.
    HRESULT WaitNonEmpty(BOOL wait);

    CMiniVectorBase m_items;   // guarded by m_lock
    pthread_mutex_t m_lock;    // recursive; guards m_items and m_closed
    pthread_cond_t m_nonEmpty; // signalled on each push, broadcast on close
    BOOL m_closed = TRUE;      // guarded by m_lock
};
