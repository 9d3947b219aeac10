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

EP2PCandidateRoom P2PCandidateRoom(const std::vector<P2PCandidateInfo>& present, const P2PCandidateInfo& newcomer,
                                   DWORD now, size_t* victim)
{
    size_t announced = 0;
    for (const P2PCandidateInfo& c : present)
        if (c.fAnnounced) ++announced;
    const size_t strangers = present.size() - announced;
    const bool roomInAll = present.size() < P2P_MAX_CANDIDATES_IN_ALL;

    if (newcomer.fAnnounced) {
        if (announced < P2P_MAX_CANDIDATES && roomInAll) return EP2PCandidateRoom::Fits;
        // Strangers are never more than P2P_MAX_CANDIDATES, so the peer's
        // own callers fill the rest: its oldest gives way.
        for (size_t i = 0; i < present.size(); ++i) {
            if (present[i].fAnnounced) {
                *victim = i;
                return EP2PCandidateRoom::Evict;
            }
        }
        return EP2PCandidateRoom::Refuse;
    }

    if (strangers < P2P_MAX_CANDIDATES && roomInAll) return EP2PCandidateRoom::Fits;
    if (strangers == 0) return EP2PCandidateRoom::Refuse;

    auto held = [&](const P2PHostAddress& address) {
        size_t n = 0;
        for (const P2PCandidateInfo& c : present)
            if (!c.fAnnounced && c.address == address) ++n;
        return n;
    };
    // The newcomer's own address, and the other address that holds the most
    // (on a tie, the one whose oldest caller is oldest), each with its oldest.
    size_t own = 0, ownOldest = 0, most = 0, mostOldest = 0, oldest = present.size();
    for (size_t i = 0; i < present.size(); ++i) {
        const P2PCandidateInfo& c = present[i];
        if (c.fAnnounced) continue;
        if (oldest == present.size()) oldest = i;
        if (c.address == newcomer.address) {
            if (own++ == 0) ownOldest = i;
            continue;
        }
        size_t n = held(c.address);
        if (n > most) {
            most = n;
            mostOldest = i;
        }
    }
    if (own > 0 && own + 1 >= most) {
        *victim = ownOldest;
        return EP2PCandidateRoom::Evict;
    }
    if (most >= 2) {
        *victim = mostOldest;
        return EP2PCandidateRoom::Evict;
    }
    // Every stranger alone at its address: the oldest, once its grace is over.
    if (now - present[oldest].arrival >= P2P_CANDIDATE_GRACE_MS) {
        *victim = oldest;
        return EP2PCandidateRoom::Evict;
    }
    return EP2PCandidateRoom::Refuse;
}

void P2PAnnouncedAddresses::Note(const P2PEndpointList& endpoints)
{
    for (const P2PENDPOINT& endpoint : endpoints) {
        P2PHostAddress address;
        if (!P2PHostAddressFromText(endpoint.address, &address)) continue;
        if (std::find(m_addresses.begin(), m_addresses.end(), address) != m_addresses.end()) continue;
        if (m_addresses.size() >= kMax) m_addresses.pop_front();
        m_addresses.push_back(address);
    }
}

bool P2PAnnouncedAddresses::Contains(const sockaddr* address, socklen_t length) const
{
    P2PHostAddress host;
    if (!P2PHostAddressFromSockaddr(address, length, &host)) return false;
    return std::find(m_addresses.begin(), m_addresses.end(), host) != m_addresses.end();
}
