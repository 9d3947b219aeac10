#include "WindowManager.h"

#include <memory>
#include <new>

#include "MemoryStop.h"

void CLSWindowMessageQueue::FreeItem(CMiniVectorNode** item)
{
    delete static_cast<QueuedMessage*>(*item);
    *item = nullptr;
}

CLSWindowManager::CLSWindowManager()
{
    QueuedMessage* close = new QueuedMessage;
    close->message = WM_CLOSE;
    m_reservedClose = close;
    m_queue.Open();
}

CLSWindowManager::~CLSWindowManager()
{
    m_queue.Close();
    FreeTaken();
    delete m_reservedClose.exchange(nullptr);
}

void CLSWindowManager::FreeTaken()
{
    while (!m_taken.IsEmpty()) delete static_cast<QueuedMessage*>(m_taken.Remove(m_taken.GetHeadNode()));
}

CLSWindowManager& CLSWindowManager::Instance()
{
    // Never destroyed: socket, timer and lookup threads may still post while
    // the process exits, and must find a live (closed or open) queue.
    static CLSWindowManager* instance = new CLSWindowManager;
    return *instance;
}

void CLSWindowManager::RegisterWindowProc(WNDPROC proc)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_proc = proc;
}

bool CLSWindowManager::HasWindowProc()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_proc != nullptr;
}

HWND CLSWindowManager::CreateWindow(LPVOID object)
{
    HWND hwnd;
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_proc) return 0;
        hwnd = ++m_lastHandle;
        m_windows.emplace(hwnd, 0);
        proc = m_proc;
    }
    // Outside the lock: the object's WM_MSGR_CREATE handler may create further
    // windows or post.
    CREATESTRUCT create = {object};
    proc(hwnd, WM_MSGR_CREATE, 0, reinterpret_cast<LPARAM>(&create));
    return hwnd;
}

HRESULT CLSWindowManager::DestroyWindow(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_windows.erase(hwnd) ? S_OK : S_FALSE;
}

bool CLSWindowManager::IsWindow(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_windows.count(hwnd) != 0;
}

void CLSWindowManager::SetWindowObject(HWND hwnd, LONG_PTR object)
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_windows.find(hwnd);
    if (it != m_windows.end()) it->second = object;
}

LONG_PTR CLSWindowManager::GetWindowObject(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_windows.find(hwnd);
    return it == m_windows.end() ? 0 : it->second;
}

BOOL CLSWindowManager::PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    QueuedMessage* record = new (std::nothrow) QueuedMessage;
    if (!record) {
        // The message carries work that someone waits for (an answer, a
        // keystroke, a step of a link): lost, it would leave the waiter
        // waiting for good. The process stops in order instead.
        RequestMemoryStop("a message post");
        return FALSE;
    }
    record->hwnd = hwnd;
    record->message = message;
    record->wParam = wParam;
    record->lParam = lParam;
    return Post(record);
}

BOOL CLSWindowManager::Post(QueuedMessage* record)
{
    if (FAILED(m_queue.Push(record))) {
        delete record;
        return FALSE;
    }
    PostMessageHook hook = m_hook.load(std::memory_order_acquire);
    if (hook) hook(m_hookArg.load(std::memory_order_acquire));
    return TRUE;
}

BOOL CLSWindowManager::PostReservedClose()
{
    QueuedMessage* record = m_reservedClose.exchange(nullptr);
    return record ? Post(record) : FALSE;
}

HRESULT CLSWindowManager::DispatchNextMessage(BOOL wait)
{
    if (m_taken.IsEmpty()) {
        HRESULT hr = m_queue.PopAll(&m_taken, wait);
        if (FAILED(hr)) return hr;
    }
    // Freed also when the window procedure throws.
    std::unique_ptr<QueuedMessage> record(static_cast<QueuedMessage*>(m_taken.Remove(m_taken.GetHeadNode())));
    if (record->message == WM_CLOSE) {
        // Ends the loop whatever its handle: what is still queued behind it is
        // freed undelivered, and later posts are refused.
        m_queue.Close();
        FreeTaken();
        return E_QUEUE_CLOSED;
    }
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_windows.count(record->hwnd)) proc = m_proc;
    }
    // A message for a handle destroyed since it was posted is dropped.
    if (proc) proc(record->hwnd, record->message, record->wParam, record->lParam);
    return S_OK;
}

HRESULT CLSWindowManager::PumpPendingMessages()
{
    HRESULT hr;
    do {
        hr = DispatchNextMessage(FALSE);
    } while (SUCCEEDED(hr));
    return hr == E_QUEUE_EMPTY ? S_OK : hr;
}

void CLSWindowManager::SetPostMessageHook(PostMessageHook hook, void* arg)
{
    // The argument first, so a poster that sees the new hook sees its argument.
    m_hookArg.store(arg, std::memory_order_release);
    m_hook.store(hook, std::memory_order_release);
}
