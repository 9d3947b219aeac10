// The packet-filter document: PacketFilter(enabled, check_ipv4, check_nonipv4)
// / Ethernet(ethertype, description) / Filter(type, accept). Switches are on
// only for exactly "1"; names and values are case-sensitive; an EtherType is
// read strictly, and an element whose EtherType is no number 0..65535 is left
// out.
#include "PFManager.h"

#include <tinyxml.h>

#include <cstring>

#include "Result.h"
#include "StringFormat.h"
#include "TraceLog.h"
#include "XmlDocumentLimits.h"

const char CPFManager::kDefaultDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><PacketFilter enabled=\"0\" check_ipv4=\"0\" "
    "check_nonipv4=\"0\">  <Ethernet ethertype=\"2048\" description=\"IPv4\">    <Filter type=\"Broadcast\" "
    "accept=\"1\" />    <Filter type=\"Multicast\" accept=\"1\" />  </Ethernet></PacketFilter>";

const char CPFManager::kClosedDocument[] =
    "<PacketFilter enabled=\"1\" check_ipv4=\"1\" check_nonipv4=\"1\"><Ethernet ethertype=\"2048\" "
    "description=\"IPv4\"><Filter type=\"Any\" accept=\"0\" /></Ethernet></PacketFilter>";

namespace {

BOOL IsOne(const char* value)
{
    return value && strcmp(value, "1") == 0 ? TRUE : FALSE;
}

// An EtherType as the document writes it: decimal digits only, 0 to 65535
// (leading zeros allowed). No sign, space or trailing text, and nothing that
// would wrap onto another EtherType.
bool ReadEtherType(const char* text, DWORD* etherType)
{
    if (!text || !*text) return false;
    DWORD value = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<DWORD>(*p - '0');
        if (value > 0xFFFF) return false;
    }
    *etherType = value;
    return true;
}

} // namespace

HRESULT CPFManager::GlobalInitialize()
{
    return Parse(kDefaultDocument);
}

HRESULT CPFManager::SetPacketFilter(const std::string& text)
{
    HRESULT hr = Parse(text.empty() ? std::string(kDefaultDocument) : text);
    UpdateIPv4Flags();
    if (FAILED(hr)) {
        // The filter closed on the server's word: an administrator hears of it.
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL,
                      "Packet filter: server's document refused, filter closed, enabled %d, broadcast %d, "
                      "multicast %d, %zu EtherTypes",
                      m_enabled, m_broadcastAccept, m_multicastAccept, m_ethernet.size());
        return S_OK;
    }
    g_TraceLog.Trace("Packet filter: %s, enabled %d, broadcast %d, multicast %d, %zu EtherTypes",
                     text.empty()     ? "built-in document"
                     : hr == S_FALSE ? "server's document holds no element, built-in document"
                                      : "server's document",
                     m_enabled, m_broadcastAccept, m_multicastAccept, m_ethernet.size());
    return S_OK;
}

HRESULT CPFManager::Parse(const std::string& text)
{
    m_enabled = m_checkIPv4 = m_checkNonIPv4 = FALSE;
    m_ethernet.clear();
    TiXmlDocument doc;
    bool noElement = false;
    TiXmlElement* root = XmlReadLimitedDocument(doc, text, "Packet-filter document", "PacketFilter", nullptr,
                                                &noElement);
    if (noElement) {
        // Nothing but white space, marks, comments or a declaration: no
        // policy asked, as with an empty text.
        Parse(kDefaultDocument);
        return S_FALSE;
    }
    if (!root) {
        // What the document asked is not known: the filter is left closed,
        // never off (which would let every frame pass).
        if (text != kClosedDocument) Parse(kClosedDocument);
        return E_INVALIDARG;
    }
    m_enabled = IsOne(root->Attribute("enabled"));
    m_checkIPv4 = IsOne(root->Attribute("check_ipv4"));
    m_checkNonIPv4 = IsOne(root->Attribute("check_nonipv4"));

    // The first element of the name, then every following sibling element.
    for (TiXmlElement* e = root->FirstChildElement("Ethernet"); e; e = e->NextSiblingElement()) {
        const char* etherType = e->Attribute("ethertype");
        const char* description = e->Attribute("description");
        if (!etherType || !description) continue;
        PF_ETHERNET element;
        if (!ReadEtherType(etherType, &element.EtherType)) {
            TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "Packet-filter element for EtherType \"%s\" refused: not 0..65535",
                          TraceableText(etherType, 16).c_str());
            continue;
        }
        element.Description = description;
        for (TiXmlElement* f = e->FirstChildElement("Filter"); f; f = f->NextSiblingElement()) {
            const char* type = f->Attribute("type");
            const char* accept = f->Attribute("accept");
            if (!type || !accept) continue;
            PF_FILTER filter;
            filter.Type = strcmp(type, "Broadcast") == 0   ? PF_FILTER_BROADCAST
                          : strcmp(type, "Multicast") == 0 ? PF_FILTER_MULTICAST
                                                           : PF_FILTER_ANY;
            filter.Accept = IsOne(accept);
            filter.Id = element.FilterCounter++;
            element.Filters.push_back(filter);
        }
        element.Id = m_elementCounter++;
        DWORD key = element.EtherType;
        m_ethernet[key] = std::move(element);
    }
    return S_OK;
}

void CPFManager::UpdateIPv4Flags()
{
    m_broadcastAccept = TRUE;
    m_multicastAccept = TRUE;
    if (!m_enabled || !m_checkIPv4) return;
    auto it = m_ethernet.find(2048);
    if (it == m_ethernet.end()) return;
    for (const PF_FILTER& filter : it->second.Filters) {
        if (filter.Type != PF_FILTER_MULTICAST) m_broadcastAccept = filter.Accept;
        if (filter.Type != PF_FILTER_BROADCAST) m_multicastAccept = filter.Accept;
    }
}

BOOL CPFManager::IsEtherTypeAccepted(WORD etherType) const
{
    if (!m_enabled || !m_checkNonIPv4) return TRUE;
    return m_ethernet.count(etherType) ? TRUE : FALSE;
}

BOOL CPFManager::FilterPacket(const BYTE* frame, DWORD length) const
{
    if (!frame || length < 14) return FALSE;
    WORD etherType = static_cast<WORD>(frame[12] << 8 | frame[13]);
    if (etherType != 0x0800) return IsEtherTypeAccepted(etherType);
    static const BYTE kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (memcmp(frame, kBroadcastMac, 6) == 0) return m_broadcastAccept;
    if (length > 30 && (frame[30] & 0xF0) == 0xE0) return m_multicastAccept;
    return FALSE;
}
