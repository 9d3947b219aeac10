// COwnedSockets: the sockets one window object registered for readiness and
// has not closed yet. A readiness message is queued before it is handled, so
// it may name a socket the object has closed since, or whose number the
// system has given to someone else: the object handles only messages for
// sockets it still owns.
//
// Owner: a member of the window object. Threads: that object's (the main thread).
#pragma once

#include <set>

#include "VAsyncSelect.h"

class COwnedSockets {
public:
    // Registers s for events to (window, message) and owns it; on failure s
    // is left unregistered (and open).
    HRESULT Register(SOCKET s, HWND window, UINT message, LONG events);
    // Unregisters, closes and forgets *pSock, then sets it to -1; -1 does nothing.
    void Close(SOCKET* pSock);
    bool Owns(SOCKET s) const { return m_sockets.count(s) != 0; }

private:
    std::set<SOCKET> m_sockets;
};
