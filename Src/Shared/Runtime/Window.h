// The window system, with the Win32 names and argument lists the rest of the
// system calls. There are no real windows: a window is a handle, a table entry
// and a bound object (a CMsgrWndBase). One process-wide message queue carries
// every posted message; the main thread runs the one loop
//
//     MSG msg = {};
//     while (GetMessage(&msg, 0, 0, 0) != 0) {}   // -1 is simply retried
//
// which hands each message to the window's object, in posting order, until a
// WM_CLOSE is taken from the queue.
//
// Widths on this 64-bit host: WPARAM, LPARAM, LRESULT and LONG_PTR are
// pointer-sized, since pointers travel in them; HWND stays a 32-bit number
// (1 for the first window, never reused, 0 for none).
//
// Threads: PostMessage from any thread (it takes the queue's lock only);
// GetMessage and PumpPendingMessages only on the loop thread, so every window
// procedure and OnMessage runs there. No window procedure, OnMessage or post
// hook runs under a runtime lock, so they may create and destroy windows and
// post messages.
#pragma once

#include <cstdint>

#include "Result.h"

typedef DWORD HWND;
typedef unsigned int UINT;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef intptr_t LONG_PTR;
typedef WORD ATOM;
typedef void* LPVOID;
typedef const char* LPCSTR;
typedef void* HINSTANCE;
typedef void* HMENU;
typedef void* HICON;
typedef void* HCURSOR;
typedef void* HBRUSH;

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);

// Called after every successful PostMessage, from the posting thread, with the
// argument given to SetPostMessageHook (the console client wakes its input
// wait with it).
typedef void (*PostMessageHook)(void* arg);

// Message numbers the window system itself knows. Every other number is chosen
// per window class (WM_USER and above).
constexpr UINT WM_MSGR_CREATE = 2; // sent by CreateWindowEx to the new window; never queued
constexpr UINT WM_CLOSE = 16;      // taken from the queue: closes it and ends the loop
constexpr UINT WM_USER = 0x0400;

// Parent of message-only windows; stored, never used.
constexpr HWND HWND_MESSAGE = static_cast<HWND>(-3);
// SetWindowLongPtr/GetWindowLongPtr index; the window system has one slot.
constexpr int GWLP_USERDATA = -21;

struct POINT {
    LONG x;
    LONG y;
};

// A message as Win32 describes it. GetMessage does not write it here.
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

// Class record. Only lpfnWndProc is used: it becomes the one window procedure
// of the process.
struct WNDCLASSEX {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
    HICON hIconSm;
};

// The record WM_MSGR_CREATE's lParam points to; lives only during the call.
struct CREATESTRUCT {
    LPVOID lpCreateParams; // the creation parameter of CreateWindowEx
};

// Stores the record's window procedure as the one procedure of the process,
// replacing any earlier one. Returns 0.
ATOM RegisterClassEx(const WNDCLASSEX* wc);
// TRUE when a window procedure is registered.
BOOL GetClassInfoEx(HINSTANCE instance, LPCSTR className, WNDCLASSEX* wc);
// Makes a new window and sends it WM_MSGR_CREATE (synchronously, on this
// thread) with lParam pointing to a CREATESTRUCT that carries param. Returns
// the handle, or 0 when no procedure is registered. Only param is used.
HWND CreateWindowEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Removes the handle. TRUE whether or not it existed; does not call the object
// and leaves queued messages, which are dropped when taken.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
// Binds value (the window's object, or 0) to a live handle. Returns 0.
LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value);
// The object bound to the handle, 0 when absent or unbound.
LONG_PTR GetWindowLongPtr(HWND hwnd, int index);
// Queues one message at the tail. TRUE when queued; FALSE once the queue is
// closed, or when no memory is left for it, which also asks the process to
// stop (MemoryStop.h): a message lost would leave whoever waits for it
// waiting. The handle is not checked: a message for a handle without a window
// is dropped when taken. After a successful post the post hook, if set, is
// called.
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Waits for one message and dispatches it. 1 after a message was taken
// (dispatched or dropped), 0 once the queue is closed, -1 on any other
// failure. The record is left untouched.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
// Dispatches queued messages without waiting until the queue runs empty (0) or
// fails (E_QUEUE_CLOSED once closed).
HRESULT PumpPendingMessages();
// Posts WM_CLOSE from a record set aside when the queue was made, so a stop
// asked when no memory is left still arrives. FALSE when that record was
// posted already (a stop is on its way) or the queue is closed.
BOOL PostReservedClose();
// The loop of the main thread: GetMessage until the queue is closed. A window
// procedure that runs out of memory asks for the stop (MemoryStop.h), and the
// loop goes on to the WM_CLOSE that asks it.
void RunMessageLoop();
// Stores the post hook and its argument; a null hook removes it. Set it before
// other threads post.
void SetPostMessageHook(PostMessageHook hook, void* arg);
