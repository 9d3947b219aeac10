// The host side of the virtual device. Outbound (device reader thread):
// OnReadData sorts a frame onto the peer manager's unicast or broadcast road.
// Inbound (receive threads): WriteData copies a frame onto the device queue,
// which the device's writer thread drains.
#include "Host.h"

#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <new>

#include "FeatureSettings.h"
#include "HostFrame.h"
#include "HostNetToDeviceQueue.h"
#include "LwipDevice.h"
#include "NicDevice.h"
#include "StringFormat.h"
#include "TraceLog.h"

// ---- facade -----------------------------------------------------------------------

namespace {

// Set by the peer side, read by the reader thread after each batch; kept apart
// from the host object, so setting it creates nothing.
std::atomic<PFN_HOST_BATCH_END> g_batchEnd{nullptr};

// Set on the reader thread from a frame handed over to the end of its batch,
// when a batch-end function will hear of that end.
thread_local bool t_inReadBatch = false;

} // namespace

namespace HostModule {

HRESULT Initialize(DWORD vip, DWORD netmask, HOST_DEVICE_TYPE type, PFN_HOST_UNICAST unicast,
                   PFN_HOST_BROADCAST broadcast, PFN_HOST_FILTER filter)
{
    std::string address = InetNtoa(in_addr{vip});
    std::string mask = InetNtoa(in_addr{netmask});
    return CHost::GetInstance()->Initialize(address.c_str(), mask.c_str(), type, unicast, broadcast, filter);
}

void Uninitialize(BOOL fRelease)
{
    if (CHost* host = CHost::PeekInstance()) host->Uninitialize();
    if (fRelease) CHost::ReleaseInstance();
}

HRESULT WriteData(BYTE* frame, DWORD length)
{
    CHost* host = CHost::PeekInstance();
    return host ? host->WriteData(frame, length) : S_OK;
}

BOOL IsOpen()
{
    CHost* host = CHost::PeekInstance();
    return host ? host->IsOpen() : FALSE;
}

void SetBatchEnd(PFN_HOST_BATCH_END batchEnd) { g_batchEnd.store(batchEnd, std::memory_order_release); }

BOOL InReadBatch() { return t_inReadBatch ? TRUE : FALSE; }

} // namespace HostModule

// ---- outbound: device reader thread ------------------------------------------------

void CHost::OnReadData(BYTE* frame, DWORD length)
{
    g_TraceLog.TraceEnter(TRACE_FLOW_VERBOSE, "+[%s]", "void CHost::OnReadData(BYTE*, DWORD)");
    RouteFrame(frame, length, m_unicast, m_broadcast, m_filter);
    g_TraceLog.TraceLeave(TRACE_FLOW_VERBOSE, "-[%s]", "void CHost::OnReadData(BYTE*, DWORD)");
}

void CHost::RouteFrame(BYTE* frame, DWORD length, PFN_HOST_UNICAST unicast, PFN_HOST_BROADCAST broadcast,
                       PFN_HOST_FILTER filter)
{
    // Every reader reports the end of its batch (OnReadBatchEnd) on this thread.
    t_inReadBatch = g_batchEnd.load(std::memory_order_acquire) != nullptr;
    DWORD dstVip = 0;
    switch (HostClassifyFrame(frame, length, &dstVip)) {
    case HOST_FRAME_UNICAST:
        if (unicast) unicast(dstVip, frame, length);
        break;
    case HOST_FRAME_BROADCAST:
        if (broadcast && filter && filter(frame, length) == 1) broadcast(frame, length);
        break;
    case HOST_FRAME_BROADCAST_ARP:
        if (broadcast) broadcast(frame, length);
        break;
    case HOST_FRAME_DROP:
        break;
    }
}

void CHost::OnReadBatchEnd()
{
    // Down first: what the function sends is sent, not held back again.
    t_inReadBatch = false;
    if (PFN_HOST_BATCH_END batchEnd = g_batchEnd.load(std::memory_order_acquire)) batchEnd();
}

// ---- inbound: receive threads ------------------------------------------------------

HRESULT CHost::WriteData(BYTE* frame, DWORD length)
{
    g_TraceLog.TraceEnter(TRACE_FLOW_VERBOSE, "+[%s]", "HRESULT CHost::WriteData(BYTE*, DWORD)");
    HRESULT hr = S_OK;
    CHostNetToDeviceQueue* queue = CHostNetToDeviceQueue::PeekInstance();
    if (!IsOpen() || !queue) {
        // No device: the frame is dropped.
    } else if (!frame || length == 0) {
        hr = E_INVALIDARG;
    } else if (queue->PushFrame(frame, length) == E_OUTOFMEMORY) {
        hr = E_OUTOFMEMORY; // a full or closed queue drops the frame; that is no error of the caller's
    }
    g_TraceLog.TraceLeave(TRACE_FLOW_VERBOSE, "-[%s](hr=0x%x)", "HRESULT CHost::WriteData(BYTE*, DWORD)",
                          static_cast<unsigned>(hr));
    return hr;
}

// ---- start and stop: main thread ----------------------------------------------------

HRESULT CHost::Initialize(const char* address, const char* netmask, HOST_DEVICE_TYPE type, PFN_HOST_UNICAST unicast,
                          PFN_HOST_BROADCAST broadcast, PFN_HOST_FILTER filter)
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "+[%s]", "HRESULT CHost::Initialize(...)");
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (m_device || m_lwip || !unicast || !broadcast) {
            hr = E_INVALIDARG;
        } else if (type != HOST_DEVICE_TAP && type != HOST_DEVICE_USERMODE) {
            hr = E_UNEXPECTED;
        } else {
            m_address = address ? address : "";
            m_netmask = netmask ? netmask : "";
            m_type = type;
            m_unicast = unicast;
            m_broadcast = broadcast;
            m_filter = filter;
            // The queue exists before the device threads that drain it, and
            // outlives the device: it is closed, never released, at the stop.
            hr = CHostNetToDeviceQueue::GetInstance()->Open();
            if (SUCCEEDED(hr) && type == HOST_DEVICE_USERMODE) {
                // The start scripts belong to the system's TAP interface; the
                // user-mode stack makes none.
                m_lwip = new (std::nothrow) CLwipDevice();
                hr = m_lwip ? m_lwip->Initialize(m_address.c_str(), m_netmask.c_str(), "0.0.0.0", "0.0.0.0", 0)
                            : E_OUTOFMEMORY;
            } else if (SUCCEEDED(hr)) {
                m_device = new (std::nothrow) CNicDevice();
                if (!m_device) hr = E_OUTOFMEMORY;
                if (SUCCEEDED(hr)) {
                    BOOL bridge = GetFeatureNetworkBridge();
                    if (bridge)
                        RunScript("CmdOnTapInit", GetFeatureCmdOnTapInit(), m_address.c_str(), m_netmask.c_str());
                    hr = m_device->Initialize(m_address.c_str(), m_netmask.c_str());
                    if (bridge)
                        RunScript("CmdOnTapActive", GetFeatureCmdOnTapActive(), m_address.c_str(),
                                  m_netmask.c_str());
                }
            }
            if (SUCCEEDED(hr))
                m_open.store(true, std::memory_order_release);
            else
                _ReleaseDevice(); // so that the next connect tries again
        }
    }
    g_TraceLog.TraceLeave(TRACE_FLOW, "-[%s](hr=0x%x)", "HRESULT CHost::Initialize(...)", static_cast<unsigned>(hr));
    return hr;
}

void CHost::_ReleaseDevice()
{
    // The queue first: its close ends the writer's wait, then the device's
    // destructor joins both threads.
    if (CHostNetToDeviceQueue* queue = CHostNetToDeviceQueue::PeekInstance()) queue->Close();
    delete m_device;
    m_device = nullptr;
    delete m_lwip; // stops the mapping servers, their relays and the stack
    m_lwip = nullptr;
    m_unicast = nullptr;
    m_broadcast = nullptr;
    m_filter = nullptr;
}

HRESULT CHost::Uninitialize()
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "+[%s]", "HRESULT CHost::Uninitialize()");
    std::string address, netmask;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (!m_open.load(std::memory_order_acquire)) {
            g_TraceLog.TraceLeave(TRACE_FLOW, "-[%s](hr=0x%x)", "HRESULT CHost::Uninitialize()", 1u);
            return S_FALSE;
        }
        m_open.store(false, std::memory_order_release);
        _ReleaseDevice();
        address = m_address;
        netmask = m_netmask;
    }
    if (GetFeatureNetworkBridge())
        RunScript("CmdOnTapUninit", GetFeatureCmdOnTapUninit(), address.c_str(), netmask.c_str());
    g_TraceLog.TraceLeave(TRACE_FLOW, "-[%s](hr=0x%x)", "HRESULT CHost::Uninitialize()", 0u);
    return S_OK;
}

// ---- device scripts -----------------------------------------------------------------

namespace {

void ReplaceAll(std::string* text, const std::string& token, const char* value)
{
    if (!value) return;
    // One pass from left to right: a value that holds the token is not expanded again.
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text->find(token, from)) != std::string::npos; from = at + token.size()) {
        out.append(*text, from, at - from);
        out.append(value);
    }
    out.append(*text, from, std::string::npos);
    *text = std::move(out);
}

} // namespace

std::string CHost::ExpandScript(const char* command, const char* address, const char* netmask)
{
    std::string text = command ? command : "";
    ReplaceAll(&text, "%CVIPAddress%", address);
    ReplaceAll(&text, "%CVSubnetMask%", netmask);
    return text;
}

bool CHost::ScriptFileTrusted(const char* path)
{
    struct stat st{};
    return stat(path, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

HRESULT CHost::RunScript(const char* key, const char* command, const char* address, const char* netmask)
{
    if (!command || !*command) return S_OK;
    std::string path = GetFeatureIniPath();
    if (!ScriptFileTrusted(path.c_str())) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "%s not run: %s must be owned by root and writable by no one else", key,
                          path.c_str());
        return S_OK;
    }
    std::string text = ExpandScript(command, address, netmask);
    if (text.empty()) return S_OK;
    int status = system(text.c_str());
    if (status == -1)
        g_TraceLog.TraceW(TRACE_CAT_ALL, "%s could not be run", key);
    else if (WIFEXITED(status))
        g_TraceLog.Trace("%s ran: exit status %d", key, WEXITSTATUS(status));
    else
        g_TraceLog.Trace("%s ran: ended by signal %d", key, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return S_OK;
}
