// CLSWindowManager: the emulated window system behind the free functions of
// Window.h: the table from handle to window object, the handle counter, the one
// window procedure, the process-wide message queue and the post hook.
//
// One instance serves the process (CLSWindowManager::Instance(), made on first
// use and kept to the very end, so that a thread still posting while the
// process exits never meets a destroyed queue). Tests make their own.
//
// Threads: PostMessage from any thread; DispatchNextMessage and
// PumpPendingMessages only on the loop thread. m_lock guards the table, the counter and the procedure and is never
// held while a window procedure or the post hook runs.
#pragma once

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "Window.h"
#include "WorkItemQueue.h"

// One queued message: the list links, the four values and the three words a
// Win32 message also carries (time and cursor), always zero here. Allocated by
// PostMessage, owned by the queue while queued, freed by whoever takes it out.
struct QueuedMessage : CMiniVectorNode {
    HWND hwnd = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD reserved[3] = {};
};

// The process-wide message queue: frees undelivered records on close.
class CLSWindowMessageQueue : public CWorkItemQueue {
public:
    ~CLSWindowMessageQueue() override { Close(); }

protected:
    void FreeItem(CMiniVectorNode** item) override;
};

class CLSWindowManager {
public:
    // The queue is open from construction: messages may be posted during
    // start-up and are dispatched once the loop runs.
    CLSWindowManager();
    // Closes the queue (freeing undelivered records).
    ~CLSWindowManager();
    CLSWindowManager(const CLSWindowManager&) = delete;
    CLSWindowManager& operator=(const CLSWindowManager&) = delete;

    static CLSWindowManager& Instance();

    void RegisterWindowProc(WNDPROC proc);
    bool HasWindowProc();
    // New handle, bound to nothing, then WM_MSGR_CREATE sent synchronously with
    // a CREATESTRUCT carrying object. 0 when no procedure is registered.
    HWND CreateWindow(LPVOID object);
    // S_OK when an entry was removed, S_FALSE when the handle was absent.
    HRESULT DestroyWindow(HWND hwnd);
    bool IsWindow(HWND hwnd);
    void SetWindowObject(HWND hwnd, LONG_PTR object);
    LONG_PTR GetWindowObject(HWND hwnd);

    BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    // Takes the head message and dispatches it. E_QUEUE_EMPTY when not waiting
    // and empty; E_QUEUE_CLOSED when closed, also right after taking WM_CLOSE;
    // HRESULT_FROM_PTHREAD on a thread-library error.
    HRESULT DispatchNextMessage(BOOL wait);
    // Dispatches without waiting until the queue runs empty (S_OK) or fails.
    HRESULT PumpPendingMessages();
    // Posts WM_CLOSE from the record set aside at construction, for a stop
    // that must not need memory. FALSE when the record was posted already or
    // the queue is closed. Any thread.
    BOOL PostReservedClose();
    void SetPostMessageHook(PostMessageHook hook, void* arg);

private:
    std::mutex m_lock;                             // guards the three fields below
    std::unordered_map<HWND, LONG_PTR> m_windows;  // handle -> bound object (0 until bound)
    HWND m_lastHandle = 0;                         // handles are 1, 2, 3, ...; never reused
    WNDPROC m_proc = nullptr;                      // the one window procedure
    // Frees the records taken from the queue and not yet dispatched.
    void FreeTaken();
    // Queues the record (or frees it when the queue refuses it), then calls the hook.
    BOOL Post(QueuedMessage* record);

    CLSWindowMessageQueue m_queue;
    // Loop thread only: messages taken from the queue in one batch and not yet
    // dispatched, in posting order. Taking a batch under one lock keeps the
    // loop off the posters' lock while it dispatches.
    CMiniVectorBase m_taken;
    // WM_CLOSE made at construction for PostReservedClose, handed to the
    // queue once (null after).
    std::atomic<QueuedMessage*> m_reservedClose{nullptr};
    std::atomic<PostMessageHook> m_hook{nullptr};
    std::atomic<void*> m_hookArg{nullptr};
};
