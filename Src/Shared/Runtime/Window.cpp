// The Win32-named free functions over the process's one window manager.
#include "Window.h"

#include "MemoryStop.h"
#include "WindowManager.h"

ATOM RegisterClassEx(const WNDCLASSEX* wc)
{
    // Only the record's window procedure is kept; a null record changes nothing.
    if (wc) CLSWindowManager::Instance().RegisterWindowProc(wc->lpfnWndProc);
    return 0;
}

BOOL GetClassInfoEx(HINSTANCE, LPCSTR, WNDCLASSEX*)
{
    // Instance and class name are not looked at, and wc is not filled in: the answer depends only
    // on whether a procedure is registered.
    return CLSWindowManager::Instance().HasWindowProc() ? TRUE : FALSE;
}

HWND CreateWindowEx(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID param)
{
    return CLSWindowManager::Instance().CreateWindow(param);
}

BOOL DestroyWindow(HWND hwnd)
{
    CLSWindowManager::Instance().DestroyWindow(hwnd);
    // The manager's S_FALSE for an absent handle is dropped, so callers always see TRUE.
    return TRUE;
}

BOOL IsWindow(HWND hwnd) { return CLSWindowManager::Instance().IsWindow(hwnd) ? TRUE : FALSE; }

LONG_PTR SetWindowLongPtr(HWND hwnd, int, LONG_PTR value)
{
    // The index is ignored because each window has one slot; a handle with no entry is left
    // unchanged.
    CLSWindowManager::Instance().SetWindowObject(hwnd, value);
    return 0;
}

LONG_PTR GetWindowLongPtr(HWND hwnd, int) { return CLSWindowManager::Instance().GetWindowObject(hwnd); }

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return CLSWindowManager::Instance().PostMessage(hwnd, message, wParam, lParam);
}

BOOL GetMessage(MSG*, HWND, UINT, UINT)
{
    HRESULT hr = CLSWindowManager::Instance().DispatchNextMessage(TRUE);
    // E_QUEUE_CLOSED, which also follows right after WM_CLOSE is taken, becomes 0 so that the loop
    // ends.
    if (hr == E_QUEUE_CLOSED) return 0;
    return FAILED(hr) ? -1 : 1;
}

HRESULT PumpPendingMessages() { return CLSWindowManager::Instance().PumpPendingMessages(); }

BOOL PostReservedClose() { return CLSWindowManager::Instance().PostReservedClose(); }

void RunMessageLoop()
{
    MSG msg = {};
    for (;;) {
        // r starts at 1 so that a pass in which the wrapper does not set it moves on to the next
        // message instead of ending the loop.
        BOOL r = 1;
        RunOrStopForMemory("main loop", [&] { r = GetMessage(&msg, 0, 0, 0); });
        if (r == 0) return;
        // -1 is an error of the queue: take the next message.
    }
}

void SetPostMessageHook(PostMessageHook hook, void* arg) { CLSWindowManager::Instance().SetPostMessageHook(hook, arg); }
