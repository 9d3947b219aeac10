// Room for a listener's callers: see P2PCandidates.h for the rules.
#include "P2PCandidates.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

bool P2PHostAddress::operator==(const P2PHostAddress& other) const
{
    if (family != other.family) return false;
    const size_t n = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    return memcmp(bytes, other.bytes, n) == 0;
}

namespace {

void SetIPv6(const in6_addr& a, P2PHostAddress* out)
{
    *out = P2PHostAddress{};
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        out->family = AF_INET;
        memcpy(out->bytes, &a.s6_addr[12], 4);
        return;
    }
    out->family = AF_INET6;
    memcpy(out->bytes, &a, 16);
}

void SetIPv4(const in_addr& a, P2PHostAddress* out)
{
    *out = P2PHostAddress{};
    out->family = AF_INET;
    memcpy(out->bytes, &a, 4);
}

} // namespace

bool P2PHostAddressFromSockaddr(const sockaddr* address, socklen_t length, P2PHostAddress* out)
{
    if (!address || !out) return false;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        SetIPv4(reinterpret_cast<const sockaddr_in*>(address)->sin_addr, out);
        return true;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        SetIPv6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, out);
        return true;
    }
    return false;
}

bool P2PHostAddressFromText(const std::string& text, P2PHostAddress* out)
{
    if (!out) return false;
    in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        SetIPv4(v4, out);
        return true;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        SetIPv6(v6, out);
        return true;
    }
    return false;
}

WORD P2PPortFromText(const std::string& text)
{
    if (text.empty() || text.size() > 5) return 0;
    DWORD value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<DWORD>(c - '0');
    }
    return value <= 0xFFFF ? static_cast<WORD>(value) : 0;
}

EP2PCandidateRoom P2PCandidateRoom(const std::vector<P2PCandidateInfo>& present, const P2PCandidateInfo& newcomer,
                                   DWORD now, size_t* victim)
{
    // Only the newcomer's class counts: strangers never take the peer's
    // places, nor the peer the strangers'.
    auto inClass = [&](const P2PCandidateInfo& c) { return c.fAnnounced == newcomer.fAnnounced; };
    auto held = [&](const P2PHostAddress& address) {
        size_t n = 0;
        for (const P2PCandidateInfo& c : present)
            if (inClass(c) && c.address == address) ++n;
        return n;
    };
    size_t inClassCount = 0;
    for (const P2PCandidateInfo& c : present)
        if (inClass(c)) ++inClassCount;
    if (inClassCount < P2P_MAX_CANDIDATES && present.size() < P2P_MAX_CANDIDATES_IN_ALL) return EP2PCandidateRoom::Fits;

    auto graceOver = [&](const P2PCandidateInfo& c) { return now - c.arrival >= P2P_CANDIDATE_GRACE_MS; };
    // The peer's own endpoint: the oldest caller that only borrowed an
    // announced address and never acknowledged our answer in its grace.
    if (newcomer.fEndpoint) {
        for (size_t i = 0; i < present.size(); ++i) {
            const P2PCandidateInfo& c = present[i];
            if (c.fAnnounced && !c.fEndpoint && !c.fEstablished && graceOver(c)) {
                *victim = i;
                return EP2PCandidateRoom::Evict;
            }
        }
    }

    // The other address that holds the most (on a tie, the one whose first
    // caller is oldest).
    const size_t own = held(newcomer.address);
    size_t most = 0;
    P2PHostAddress mostAddress;
    for (const P2PCandidateInfo& c : present) {
        if (!inClass(c) || c.address == newcomer.address) continue;
        size_t n = held(c.address);
        if (n > most) {
            most = n;
            mostAddress = c.address;
        }
    }
    if (most >= own + 2) {
        // Its newest caller that has not acknowledged our answer (a connector
        // acknowledges only the one it keeps), else its newest: its first
        // caller stays as long as any other can go.
        size_t newest = present.size(), newestOpen = present.size();
        for (size_t i = 0; i < present.size(); ++i) {
            const P2PCandidateInfo& c = present[i];
            if (!inClass(c) || c.address != mostAddress) continue;
            newest = i;
            if (!c.fEstablished) newestOpen = i;
        }
        *victim = newestOpen != present.size() ? newestOpen : newest;
        return EP2PCandidateRoom::Evict;
    }
    // Every other address alone: the oldest, once its grace is over, gives
    // way to an address that holds nothing.
    if (own == 0) {
        for (size_t i = 0; i < present.size(); ++i) {
            if (inClass(present[i]) && graceOver(present[i])) {
                *victim = i;
                return EP2PCandidateRoom::Evict;
            }
        }
    }
    return EP2PCandidateRoom::Refuse;
}

bool P2PDescribeCandidate(const sockaddr* address, socklen_t length, EP2PAnnounced announced, bool fEstablished,
                          DWORD arrival, P2PCandidateInfo* out)
{
    P2PCandidateInfo info;
    if (!out || !P2PHostAddressFromSockaddr(address, length, &info.address)) return false;
    info.fAnnounced = announced != EP2PAnnounced::No;
    info.fEndpoint = announced == EP2PAnnounced::Endpoint;
    info.fEstablished = fEstablished;
    info.arrival = arrival;
    *out = info;
    return true;
}

namespace {

// The port of a socket address (host order); 0 for anything else.
WORD PortOf(const sockaddr* address, socklen_t length)
{
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in)))
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return 0;
}

} // namespace

void P2PAnnouncedAddresses::Note(const P2PEndpointList& endpoints)
{
    for (const P2PENDPOINT& endpoint : endpoints) {
        P2PHostAddress address;
        if (!P2PHostAddressFromText(endpoint.address, &address)) continue;
        if (std::find(m_addresses.begin(), m_addresses.end(), address) == m_addresses.end()) {
            if (m_addresses.size() >= kMax) m_addresses.pop_front();
            m_addresses.push_back(address);
        }
        Endpoint full;
        full.address = address;
        full.port = P2PPortFromText(endpoint.port);
        if (full.port == 0) continue;
        auto same = [&](const Endpoint& e) { return e.port == full.port && e.address == full.address; };
        if (std::find_if(m_endpoints.begin(), m_endpoints.end(), same) != m_endpoints.end()) continue;
        if (m_endpoints.size() >= kMax) m_endpoints.pop_front();
        m_endpoints.push_back(full);
    }
}

EP2PAnnounced P2PAnnouncedAddresses::Classify(const sockaddr* address, socklen_t length) const
{
    P2PHostAddress host;
    if (!P2PHostAddressFromSockaddr(address, length, &host)) return EP2PAnnounced::No;
    if (std::find(m_addresses.begin(), m_addresses.end(), host) == m_addresses.end()) return EP2PAnnounced::No;
    const WORD port = PortOf(address, length);
    for (const Endpoint& e : m_endpoints)
        if (e.port == port && e.address == host) return EP2PAnnounced::Endpoint;
    return EP2PAnnounced::Address;
}
