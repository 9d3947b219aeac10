/*
 * Ties window handles to objects. CreateMsgrWindowEx registers MsgrWindowProc for the class and
 * creates the window with the object as its creation parameter. MsgrWindowProc binds that object
 * on WM_MSGR_CREATE by storing its pointer in the window's user data, and routes every later
 * message through that pointer to OnMessage. The destructor and DestroyMsgrWindow undo the binding
 * by destroying the window.
 */
#include "MsgrWndBase.h"

LRESULT MsgrWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_MSGR_CREATE) {
        const CREATESTRUCT* create = reinterpret_cast<const CREATESTRUCT*>(lParam);
        CMsgrWndBase* object = create ? static_cast<CMsgrWndBase*>(create->lpCreateParams) : nullptr;
        if (!object) return 0; // the handle stays, unbound
        object->m_hWnd = hwnd;
        SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
        return object->OnMessage(message, wParam, lParam);
    }
    CMsgrWndBase* object = reinterpret_cast<CMsgrWndBase*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
    // A message with no bound object, such as one that arrives before WM_MSGR_CREATE or one for a
    // window left unbound, is answered with 0.
    return object ? object->OnMessage(message, wParam, lParam) : 0;
}

// Called by name because, by the time the base destructor runs, a derived override can no longer
// be reached.
CMsgrWndBase::~CMsgrWndBase() { CMsgrWndBase::DestroyMsgrWindow(); }

HRESULT CMsgrWndBase::CreateMsgrWindow(LPCSTR windowName, HWND parent)
{
    return CreateMsgrWindowDefaultClass(nullptr, 0, windowName, 0x80000000u, 0, 0, 0, 0, parent, nullptr);
}

HRESULT CMsgrWndBase::CreateMsgrWindowDefaultClass(HINSTANCE instance, DWORD exStyle, LPCSTR windowName,
                                                   DWORD style, int x, int y, int width, int height, HWND parent,
                                                   HMENU menu)
{
    return CreateMsgrWindowEx(instance, exStyle, "UnnamedWindowClass", windowName, style, x, y, width, height,
                              parent, menu, nullptr, nullptr, 0);
}

HRESULT CMsgrWndBase::CreateMsgrWindowEx(HINSTANCE instance, DWORD exStyle, LPCSTR className, LPCSTR windowName,
                                         DWORD style, int x, int y, int width, int height, HWND parent, HMENU menu,
                                         HICON icon, HCURSOR cursor, UINT classStyle)
{
    if (!className) return E_FAIL;
    WNDCLASSEX wc = {};
    // The class is registered only when its name is not yet known for this instance, so later
    // objects share the first registration.
    if (!GetClassInfoEx(instance, className, &wc)) {
        wc.cbSize = sizeof wc;
        wc.style = classStyle;
        wc.lpfnWndProc = MsgrWindowProc;
        wc.cbWndExtra = 4;
        wc.hInstance = instance;
        wc.hIcon = icon;
        wc.hCursor = cursor;
        wc.lpszClassName = className;
        RegisterClassEx(&wc);
    }
    m_hWndParent = parent;
    // Passing this as the last argument is what makes the object arrive as lpCreateParams in
    // MsgrWindowProc.
    CreateWindowEx(exStyle, className, windowName, style, x, y, width, height, parent, menu, instance, this);
    return S_OK;
}

BOOL CMsgrWndBase::DestroyMsgrWindow()
{
    BOOL result = FALSE;
    // IsWindow keeps a handle that is already gone from being destroyed again, and the result then
    // stays FALSE.
    if (m_hWnd && IsWindow(m_hWnd)) result = DestroyWindow(m_hWnd);
    m_hWnd = 0;
    m_hWndParent = 0;
    return result;
}

LRESULT CMsgrWndBase::OnMessage(UINT, WPARAM, LPARAM) { return 0; }
