#include "WorkItemQueue.h"

namespace {

// Holds the queue's lock for one operation.
class CQueueLock {
public:
    explicit CQueueLock(pthread_mutex_t* m) : m_mutex(m), m_error(pthread_mutex_lock(m)) {}
    ~CQueueLock()
    {
        if (m_error == 0) pthread_mutex_unlock(m_mutex);
    }
    int Error() const { return m_error; }

private:
    pthread_mutex_t* m_mutex;
    int m_error;
};

} // namespace

CWorkItemQueue::CWorkItemQueue()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_lock, &attr);
    pthread_mutexattr_destroy(&attr);
    pthread_cond_init(&m_nonEmpty, nullptr);
}

CWorkItemQueue::~CWorkItemQueue()
{
    // A subclass has already closed the queue; anything left now could only be
    // freed through a FreeItem that no longer exists, so this is the base's
    // own bookkeeping only.
    {
        CQueueLock lock(&m_lock);
        m_closed = TRUE;
        pthread_cond_broadcast(&m_nonEmpty);
    }
    pthread_cond_destroy(&m_nonEmpty);
    pthread_mutex_destroy(&m_lock);
}

HRESULT CWorkItemQueue::Open()
{
    CQueueLock lock(&m_lock);
    if (lock.Error()) return HRESULT_FROM_PTHREAD(lock.Error());
    m_closed = FALSE;
    return S_OK;
}

HRESULT CWorkItemQueue::Close()
{
    CQueueLock lock(&m_lock);
    if (lock.Error()) return HRESULT_FROM_PTHREAD(lock.Error());
    HRESULT hr = S_OK;
    m_closed = TRUE;
    int err = pthread_cond_broadcast(&m_nonEmpty);
    if (err) hr = HRESULT_FROM_PTHREAD(err);
    while (!m_items.IsEmpty()) {
        // Unlink before freeing: FreeItem may delete the item.
        CMiniVectorNode* item = m_items.Remove(m_items.GetHeadNode());
        FreeItem(&item);
    }
    return hr;
}

HRESULT CWorkItemQueue::Push(CMiniVectorNode* item)
{
    CQueueLock lock(&m_lock);
    if (lock.Error()) return HRESULT_FROM_PTHREAD(lock.Error());
    if (m_closed) return E_QUEUE_CLOSED;
    m_items.InsertBefore(nullptr, item);
    // Once linked the item is the queue's: report success whatever the signal
    // says, or a caller that frees its item on failure would free a queued
    // one. (glibc's signal cannot fail; a later push or close wakes anyway.)
    pthread_cond_signal(&m_nonEmpty);
    return S_OK;
}

HRESULT CWorkItemQueue::WaitNonEmpty(BOOL wait)
{
    if (m_closed) return E_QUEUE_CLOSED;
    if (!wait && m_items.IsEmpty()) return E_QUEUE_EMPTY;
    while (m_items.IsEmpty()) {
        int err = pthread_cond_wait(&m_nonEmpty, &m_lock);
        if (err) return HRESULT_FROM_PTHREAD(err);
        if (m_closed) return E_QUEUE_CLOSED;
    }
    return S_OK;
}

HRESULT CWorkItemQueue::Pop(CMiniVectorNode** out, BOOL wait)
{
    CQueueLock lock(&m_lock);
    if (lock.Error()) return HRESULT_FROM_PTHREAD(lock.Error());
    HRESULT hr = WaitNonEmpty(wait);
    if (FAILED(hr)) return hr;
    *out = m_items.Remove(m_items.GetHeadNode());
    return S_OK;
}

HRESULT CWorkItemQueue::PopAll(CMiniVectorBase* out, BOOL wait)
{
    CQueueLock lock(&m_lock);
    if (lock.Error()) return HRESULT_FROM_PTHREAD(lock.Error());
    HRESULT hr = WaitNonEmpty(wait);
    if (FAILED(hr)) return hr;
    out->AppendList(&m_items);
    return S_OK;
}

bool CWorkItemQueue::IsClosed()
{
    CQueueLock lock(&m_lock);
    return m_closed != FALSE;
}

DWORD CWorkItemQueue::GetCount()
{
    CQueueLock lock(&m_lock);
    return m_items.GetCount();
}
