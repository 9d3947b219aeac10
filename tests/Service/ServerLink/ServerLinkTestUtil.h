// Helpers of the server link's unit tests: a send function that records the
// requests, answers built with the protocol's message classes, recorders of the
// link's reports, Feature.ini values for one test, and waits that pump the
// message loop of the test thread.
#pragma once

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FeatureScope.h"
#include "FeatureSettings.h"
#include "NetData.h"
#include "ProtObject.h"
#include "Result.h"
#include "ServerLinkTypes.h"
#include "SessionProt.h"
#include "Window.h"

namespace sltest {

using namespace std::chrono_literals;

// Requests the link "sent": copies of the packets, and the result to give.
struct SentPackets {
    std::mutex m;
    std::vector<CNetData> packets;
    HRESULT result = S_OK;

    static SentPackets& Get()
    {
        static SentPackets s;
        return s;
    }
    static HRESULT Send(CNetData* packet)
    {
        SentPackets& s = Get();
        std::lock_guard<std::mutex> g(s.m);
        if (SUCCEEDED(s.result)) s.packets.push_back(*packet);
        return s.result;
    }
    void Reset(HRESULT r = S_OK)
    {
        std::lock_guard<std::mutex> g(m);
        packets.clear();
        result = r;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(m);
        return packets.size();
    }
    CNetData Last()
    {
        std::lock_guard<std::mutex> g(m);
        return packets.empty() ? CNetData() : packets.back();
    }
    std::vector<BYTE> Mts()
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<BYTE> out;
        for (auto& p : packets) out.push_back(p.Mt);
        return out;
    }
};

// The answer `message` to a request, as the server sends it (Pt 1).
inline CNetData Answer(const CNetData& request, BYTE mt, CProtObject* message)
{
    CNetData packet;
    packet.Pack(1, mt, message);
    packet.Cookie = request.Cookie;
    return packet;
}

inline CComputerConnectResponse ConnectAccepted(const char* vip = "10.1.2.3", const char* mask = "255.255.0.0")
{
    CComputerConnectResponse r;
    r.ServerSoftwareVersion = "5.2";
    r.ServerProtocolVersion = 3;
    r.Status = 0;
    r.LocalComputerId = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    r.VirtualIP = vip;
    r.Netmask = mask;
    r.PacketFilter = "<PF/>";
    return r;
}

inline const GUID kUserId = {0x99999999, 0x8888, 0x7777, {0x66, 0x66, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

inline CUserSignInResponse SignInAnswer(WORD signInStatus, WORD computerStatus = 0)
{
    CUserSignInResponse r;
    static_cast<CComputerConnectResponse&>(r) = ConnectAccepted();
    r.Status = computerStatus;
    r.SignInStatus = signInStatus;
    r.UserId = kUserId;
    return r;
}

inline DWORD Addr(const char* dotted) { return inet_addr(dotted); }

// One report of the link or of CLocalComputer, as text for easy comparison.
struct Reports {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> items;

    void Add(std::string s)
    {
        std::lock_guard<std::mutex> g(m);
        items.push_back(std::move(s));
        cv.notify_all();
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> g(m);
        return std::exchange(items, {});
    }
    bool WaitCount(size_t n, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, limit, [&] { return items.size() >= n; });
    }
};

inline std::string Hex(HRESULT hr)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(hr));
    return buf;
}

// Pumps the test thread's message loop until cond holds or the limit passes.
inline bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        PumpPendingMessages();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline void PumpFor(std::chrono::milliseconds d)
{
    auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) {
        PumpPendingMessages();
        std::this_thread::sleep_for(2ms);
    }
}

} // namespace sltest
