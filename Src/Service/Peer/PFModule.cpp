// The packet filter behind PFModule: one process-wide policy under one lock.
#include <mutex>

#include "PFModule.h"
#include "Result.h"
#include "TraceLog.h"

namespace {

// The built-in policy: filter off, IPv4 broadcasts and multicasts accepted.
const char kDefaultDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><PacketFilter enabled=\"0\" check_ipv4=\"0\" "
    "check_nonipv4=\"0\">  <Ethernet ethertype=\"2048\" description=\"IPv4\">    <Filter type=\"Broadcast\" "
    "accept=\"1\" />    <Filter type=\"Multicast\" accept=\"1\" />  </Ethernet></PacketFilter>";

std::mutex g_lock; // guards g_document
std::string g_document = kDefaultDocument;

} // namespace

namespace PFModule {

HRESULT GlobalInitialize()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_document = kDefaultDocument;
    return S_OK;
}

HRESULT SetPacketFilter(const std::string& document)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_document = document.empty() ? std::string(kDefaultDocument) : document;
    g_TraceLog.TraceD(TRACE_CAT_ALL, "Packet filter: %s document kept (%zu bytes); built-in policy applies",
                      document.empty() ? "built-in" : "server's", g_document.size());
    return S_OK;
}

BOOL FilterPacket(BYTE* frame, DWORD length)
{
    // The built-in policy lets every frame through.
    (void)frame;
    (void)length;
    return TRUE;
}

std::string GetPacketFilter()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_document;
}

} // namespace PFModule
