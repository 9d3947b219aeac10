// A direct tunnel's stand-in for the P2P device tests: it records every
// IP2PDeviceCallback call with the thread it came on, keeps the device it is
// given, and answers SendUUNMessageSip with a chosen result (optionally
// handing the text on, as the real tunnel relays it through the server).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IP2PDevice.h"

struct TunnelEvent {
    std::string name; // "created", "send", "receive", "connect", "disconnect", "error"
    HRESULT hr = 0;   // OnError's argument
    std::string text; // SendUUNMessageSip's text, without its NUL
    DWORD length = 0; // SendUUNMessageSip's length, its NUL included
    std::thread::id thread;
};

class CFakeTunnel final : public IP2PDeviceCallback {
public:
    HRESULT QueryInterface(const GUID&, void** out) override
    {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override
    {
        ULONG r = --refs;
        if (r == 0) delete this;
        return r;
    }

    HRESULT OnDeviceCreated(IP2PDevice* created) override
    {
        Record(Event("created"));
        if (createdResult < 0) return createdResult;
        created->AddRef();
        std::lock_guard<std::mutex> lock(m_lock);
        if (device) device->Release();
        device = created;
        return S_OK;
    }
    HRESULT SendUUNMessageSip(BYTE* text, DWORD length) override
    {
        TunnelEvent e = Event("send");
        e.text = text && length ? std::string(reinterpret_cast<char*>(text), length - 1) : std::string();
        e.length = length;
        Record(e);
        return relay ? relay(text, length) : sendResult;
    }
    void OnReceive(BYTE*, DWORD) override { Record(Event("receive")); }
    void OnConnect() override { Record(Event("connect")); }
    void OnDisconnect() override { Record(Event("disconnect")); }
    void OnError(HRESULT hr) override
    {
        TunnelEvent e = Event("error");
        e.hr = hr;
        Record(e);
    }

    // The held device with a reference for the caller, or null.
    IP2PDevice* Device()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (device) device->AddRef();
        return device;
    }
    // Drops the held device (as the tunnel does when it fails): Close, Release.
    void DropDevice()
    {
        IP2PDevice* held;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            held = device;
            device = nullptr;
        }
        if (!held) return;
        held->Close();
        held->Release();
    }
    std::vector<TunnelEvent> Events()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return events;
    }
    // The names of the calls so far, blank-separated.
    std::string Names()
    {
        std::string out;
        for (auto& e : Events()) out += (out.empty() ? "" : " ") + e.name;
        return out;
    }
    size_t Count(const std::string& name)
    {
        size_t n = 0;
        for (auto& e : Events()) n += e.name == name;
        return n;
    }

    std::atomic<ULONG> refs{0};
    HRESULT createdResult = S_OK;
    HRESULT sendResult = S_OK;
    // Hands a sent text on (its result is then the answer), as a tunnel relays it.
    std::function<HRESULT(BYTE*, DWORD)> relay;
    // Sees every call as it is recorded, on the caller's thread.
    std::function<void(const TunnelEvent&)> onEvent;

private:
    static TunnelEvent Event(const char* name)
    {
        TunnelEvent e;
        e.name = name;
        return e;
    }
    void Record(TunnelEvent e)
    {
        e.thread = std::this_thread::get_id();
        if (onEvent) onEvent(e);
        std::lock_guard<std::mutex> lock(m_lock);
        events.push_back(std::move(e));
    }

    std::mutex m_lock;
    IP2PDevice* device = nullptr;
    std::vector<TunnelEvent> events;
};
