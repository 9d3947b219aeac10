// CMsgrWndBase: base of every object that receives window messages (the
// service instance, the server link, the peer manager, the P2P windows and
// bridges, the windowed-timer service, the console client's objects).
//
// A derived class creates its window with CreateMsgrWindow("UnnamedWindow",
// HWND_MESSAGE) and handles its messages in OnMessage, which runs on the loop
// thread; WM_MSGR_CREATE reaches it inside the creating call, with m_hWnd
// already set. Work other threads want done here is handed over with
// PostMessage(m_hWnd, ...).
//
// Threads: create, destroy and delete the object on the loop thread, so that
// the dispatcher never calls an object another thread is destroying.
#pragma once

#include "Window.h"

class CMsgrWndBase {
public:
    CMsgrWndBase() = default;
    // Destroys a still-live window, as DestroyMsgrWindow does.
    virtual ~CMsgrWndBase();
    CMsgrWndBase(const CMsgrWndBase&) = delete;
    CMsgrWndBase& operator=(const CMsgrWndBase&) = delete;

    // CreateMsgrWindowDefaultClass with a null instance, extended style 0,
    // style 0x80000000, position and size 0, menu 0.
    virtual HRESULT CreateMsgrWindow(LPCSTR windowName, HWND parent);
    // Registers the one window procedure (MsgrWindowProc) if none is, stores
    // the parent and creates the window bound to this object. E_FAIL for a null
    // class name, else S_OK. Everything but the parent is accepted and ignored.
    virtual HRESULT CreateMsgrWindowEx(HINSTANCE instance, DWORD exStyle, LPCSTR className, LPCSTR windowName,
                                       DWORD style, int x, int y, int width, int height, HWND parent,
                                       HMENU menu, HICON icon, HCURSOR cursor, UINT classStyle);
    // CreateMsgrWindowEx with class "UnnamedWindowClass" and no icon, cursor
    // or class style.
    virtual HRESULT CreateMsgrWindowDefaultClass(HINSTANCE instance, DWORD exStyle, LPCSTR windowName, DWORD style,
                                                 int x, int y, int width, int height, HWND parent, HMENU menu);
    // TRUE when the object had a live window and it was destroyed, FALSE when
    // it had none. Clears the handle and the parent in every case. Messages
    // still queued for the window are dropped when taken.
    virtual BOOL DestroyMsgrWindow();
    // One message for this object's window, on the loop thread. Returns 0 here.
    virtual LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

    HWND GetHwnd() const { return m_hWnd; }
    HWND GetParentHwnd() const { return m_hWndParent; }

protected:
    friend LRESULT MsgrWindowProc(HWND, UINT, WPARAM, LPARAM);

    HWND m_hWnd = 0;       // the window bound to this object, 0 when none
    HWND m_hWndParent = 0; // the parent given at creation; stored, never used
};

// The one window procedure of the process: binds the object on
// WM_MSGR_CREATE and hands every message to the bound object's OnMessage.
LRESULT MsgrWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
