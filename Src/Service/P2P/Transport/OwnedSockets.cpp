/*
 * Register ties a socket to a window's readiness messages and remembers it, Close undoes all three
 * steps and marks the handle -1, and Owns lets handlers drop messages for sockets they no longer
 * hold.
 */
#include "OwnedSockets.h"

#include <unistd.h>

HRESULT COwnedSockets::Register(SOCKET s, HWND window, UINT message, LONG events)
{
    HRESULT hr = CVAsyncSelect(s, window, message, events);
    if (FAILED(hr)) {
        CVAsyncSelect(s, 0, 0, 0);
        return hr;
    }
    m_sockets.insert(s);
    return S_OK;
}

void COwnedSockets::Close(SOCKET* pSock)
{
    if (*pSock == -1) return;
    CVAsyncSelect(*pSock, 0, 0, 0);
    m_sockets.erase(*pSock);
    close(*pSock);
    *pSock = -1;
}
