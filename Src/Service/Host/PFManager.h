// CPFManager: the Ethernet packet filter's policy, read from the server's
// packet-filter document (root PacketFilter): which IPv4 broadcast and
// multicast frames and which other EtherTypes may leave this computer for the
// whole virtual network. ARP never reaches it (it always goes).
//
// One process-wide object behind PFModule, guarded by the PF mutex there: a
// frame is judged entirely by the old or entirely by the new policy.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Types.h"

enum : BYTE { PF_FILTER_ANY = 0, PF_FILTER_BROADCAST = 1, PF_FILTER_MULTICAST = 2 };

struct PF_FILTER {
    BYTE Type = PF_FILTER_ANY;
    BOOL Accept = FALSE;
    DWORD Id = 0;
};

struct PF_ETHERNET {
    DWORD EtherType = 0;
    std::string Description;
    std::vector<PF_FILTER> Filters; // document order
    DWORD FilterCounter = 0;
    DWORD Id = 0;
};

class CPFManager {
public:
    // The built-in document: filter off, IPv4 broadcasts and multicasts accepted.
    static const char kDefaultDocument[];
    // What a refused document leaves: the filter on, checking IPv4 and other
    // EtherTypes, none listed and IPv4 broadcasts and multicasts refused, so
    // no frame it decides leaves (ARP never reaches it).
    static const char kClosedDocument[];

    // Loads the built-in document without recomputing the accept flags. S_OK.
    HRESULT GlobalInitialize();
    // Replaces the policy with the document (the built-in one for an empty
    // text or one with no element, the closed one for a refused text) and
    // recomputes the accept flags. S_OK.
    HRESULT SetPacketFilter(const std::string& text);
    // Clears the policy and reads the document. S_OK; S_FALSE for a document
    // with no element (only white space, byte-order marks, comments or
    // declarations), which leaves the built-in policy as an empty text does;
    // a document over the limits of XmlDocumentLimits.h, not XML or of
    // another root is refused (E_INVALIDARG) and leaves the closed policy
    // (kClosedDocument); an Ethernet element whose ethertype is not decimal
    // digits 0..65535 is left out (traced).
    HRESULT Parse(const std::string& text);
    void UpdateIPv4Flags();
    BOOL IsEtherTypeAccepted(WORD etherType) const;
    // 1: the frame may go to the broadcast function; 0: dropped. Allocates nothing.
    BOOL FilterPacket(const BYTE* frame, DWORD length) const;

    BOOL IsEnabled() const { return m_enabled; }
    BOOL IsBroadcastAccepted() const { return m_broadcastAccept; }
    BOOL IsMulticastAccepted() const { return m_multicastAccept; }
    const std::map<DWORD, PF_ETHERNET>& GetEthernet() const { return m_ethernet; }

private:
    BOOL m_enabled = FALSE;
    BOOL m_checkIPv4 = FALSE;
    BOOL m_checkNonIPv4 = FALSE;
    std::map<DWORD, PF_ETHERNET> m_ethernet; // by EtherType; a later element replaces an earlier one
    BOOL m_broadcastAccept = TRUE;
    BOOL m_multicastAccept = TRUE;
    DWORD m_elementCounter = 0;
};
