// IP2PMasterSessionCallback: what a master session reports to its owner, the
// P2P device. Every call comes on the main thread.
#pragma once

#include "IUnknown.h"
#include "Types.h"

class IP2PMasterSessionCallback : public IUnknown {
public:
    // One whole KSIP text for the peer's engine, to be relayed by the server;
    // length counts the terminating NUL. A failure means it was not sent.
    virtual HRESULT SendUUNMessage(BYTE* text, DWORD length) = 0;
    // The transport went from no default bridge to one.
    virtual void OnConnect() = 0;
    // A bridge of the transport could not connect.
    virtual void OnConnectFailure() = 0;

protected:
    ~IP2PMasterSessionCallback() = default;
};
