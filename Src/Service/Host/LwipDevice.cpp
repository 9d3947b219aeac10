// The user-mode device: the stack's start and stop around the TCP mapping
// servers read from TcpMapping.xml.
#include "LwipDevice.h"

#include <cstring>
#include <new>

#include <tinyxml.h>

#include "Folders.h"
#include "LwipPort.h"
#include "TcpMappingProxyServer.h"
#include "TraceLog.h"
#include "XmlDocumentLimits.h"
#include "XmlValue.h"

namespace {

// A port attribute read as atoi reads it, taken only within 1..65535: a value
// cut to 16 bits (65616 would become 80) would listen on or reach another port.
bool ReadPort(const char* text, u_short* port)
{
    // A missing attribute arrives as null and fails here; on any failure *port is left as it was,
    // so "0", "-5" or "65616" never reach the item.
    if (!text) return false;
    int32_t value = XmlParseInt(text);
    if (value < 1 || value > 65535) return false;
    *port = static_cast<u_short>(value);
    return true;
}

} // namespace

// The list is only appended to: an S_FALSE or E_FAIL return adds nothing, and skipped m elements
// do not change an S_OK result.
HRESULT ParseTcpMappingText(const std::string& text, TCPMAPPINGITEMLIST& list)
{
    // A document over the limits or not XML cannot be loaded: no mappings.
    if (FAILED(XmlCheckDocumentLimits(text, TCP_MAPPING_FILE))) return S_FALSE;
    TiXmlDocument doc;
    if (!XmlParseText(doc, text)) {
        g_TraceLog.Trace("%s not loaded (%s): no mappings", TCP_MAPPING_FILE, doc.ErrorDesc());
        return S_FALSE;
    }
    TiXmlElement* root = doc.RootElement();
    if (!root || strcmp(root->Value(), "tm") != 0) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "%s has no tm root", TCP_MAPPING_FILE);
        return E_FAIL;
    }
    for (TiXmlElement* m = root->FirstChildElement("m"); m; m = m->NextSiblingElement()) {
        TCPMAPPINGITEM item;
        const char* rip = m->Attribute("rip");
        // The checks run lp, rip, rp and stop at the first failure; lp="8080" rip="" rp="80" is
        // skipped, though localPort was already written into the discarded item.
        if (!ReadPort(m->Attribute("lp"), &item.localPort) || !rip || !*rip ||
            !ReadPort(m->Attribute("rp"), &item.remotePort)) {
            g_TraceLog.Trace("%s: a mapping without a valid lp, rip and rp skipped", TCP_MAPPING_FILE);
            continue;
        }
        item.remoteAddress = rip;
        list.push_back(std::move(item));
    }
    return S_OK;
}

HRESULT _LoadTcpMappingCfg(TCPMAPPINGITEMLIST& list)
{
    std::string path = GetInstallFolder() + "/" + TCP_MAPPING_FILE;
    std::string text;
    // A file that cannot be read, and (through the mapping below) text that is not loadable XML,
    // both count as no mappings; only a wrong root passes E_FAIL to the caller.
    if (FAILED(ReadRegularFile(path, CONFIG_FILE_MAX, text))) return S_OK; // no file: no mappings
    HRESULT hr = ParseTcpMappingText(text, list);
    return hr == S_FALSE ? S_OK : hr;
}

CLwipDevice::CLwipDevice() = default;

CLwipDevice::~CLwipDevice() { Uninitialize(); }

HRESULT CLwipDevice::Initialize(const char* address, const char* netmask, const char* gateway,
                                const char* fourthAddress, u_short port)
{
    m_address = address ? address : "";
    m_netmask = netmask ? netmask : "";
    m_gateway = gateway ? gateway : "";
    m_fourthAddress = fourthAddress ? fourthAddress : "";
    m_port = port;
    // A repeated Initialize keeps the running stack: the new address strings are stored but not
    // given to ls_initialize, and the mappings are loaded again.
    if (!m_stackStarted) {
        if (ls_initialize(m_address.c_str(), m_netmask.c_str(), m_gateway.c_str()) != 0) return E_FAIL;
        m_stackStarted = true;
    }
    return InitializeStaticTcpMappingServer();
}

void CLwipDevice::Uninitialize()
{
    // Every server is destroyed before ls_delete removes the interfaces their relays' stack
    // sockets go through.
    UninitializeStaticTcpMappingServer();
    if (m_stackStarted) {
        ls_delete();
        m_stackStarted = false;
    }
}

// The result is the last mapping's: with A started and B failing it is B's failure although A
// runs; with an empty list it is the loader's S_OK.
HRESULT CLwipDevice::InitializeStaticTcpMappingServer()
{
    TCPMAPPINGITEMLIST list;
    HRESULT hr = _LoadTcpMappingCfg(list);
    if (FAILED(hr)) return hr;
    for (const TCPMAPPINGITEM& item : list) {
        // A null from the nothrow new becomes E_OUTOFMEMORY and that mapping is skipped; a server
        // that fails Initialize is freed at the end of its pass.
        auto server = std::unique_ptr<CTcpMappingProxyServer>(new (std::nothrow) CTcpMappingProxyServer());
        hr = server ? server->Initialize(item) : E_OUTOFMEMORY;
        if (FAILED(hr)) {
            g_TraceLog.Trace("Failed to start a tcp mapping proxy server: %d", item.localPort);
            continue;
        }
        m_servers.push_back(std::move(server));
    }
    return hr;
}

void CLwipDevice::UninitializeStaticTcpMappingServer()
{
    // Last started, first stopped.
    while (!m_servers.empty()) m_servers.pop_back();
}
