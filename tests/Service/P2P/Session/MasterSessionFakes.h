// A peer identity and the start of a session owner, shared by the master
// session's tests and its fuzz target. Neither is reference counted: the
// test keeps them alive.
#pragma once

#include <string>

#include "IP2PMasterSessionCallback.h"
#include "IPeerInfo.h"

class CName : public IPeerInfo {
public:
    explicit CName(std::string name) : m_name(std::move(name)) {}
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    const std::string& GetName() override { return m_name; }

private:
    std::string m_name;
};

// Hears the reports and drops them; the relay is the test's own.
class COwnerBase : public IP2PMasterSessionCallback {
public:
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void OnConnect() override {}
    void OnConnectFailure() override {}
};
