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

bool P2PMachineFromSockaddr(const sockaddr* address, socklen_t length, P2PHostAddress* out)
{
    P2PHostAddress host;
    if (!P2PHostAddressFromSockaddr(address, length, &host)) return false;
    if (host.family == AF_INET6) memset(host.bytes + 8, 0, 8);
    *out = host;
    return true;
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
    if (present.size() < P2P_MAX_CANDIDATES_IN_ALL) return EP2PCandidateRoom::Fits;

    const size_t none = present.size();
    auto inClass = [&](const P2PCandidateInfo& c) { return c.fAnnounced == newcomer.fAnnounced; };
    auto graceOver = [&](const P2PCandidateInfo& c) { return now - c.arrival >= P2P_CANDIDATE_GRACE_MS; };
    auto held = [&](const P2PHostAddress& address, bool fAnnounced) {
        size_t n = 0;
        for (const P2PCandidateInfo& c : present)
            if (c.fAnnounced == fAnnounced && c.address == address) ++n;
        return n;
    };
    // The first caller of a class, in arrival order, that fits.
    auto oldest = [&](auto&& fits) {
        for (size_t i = 0; i < present.size(); ++i)
            if (fits(present[i])) return i;
        return none;
    };
    // The address of a class that holds the most (on a tie, the one whose
    // first caller is oldest), other than skip, and how many it holds.
    auto most = [&](bool fAnnounced, const P2PHostAddress* skip, P2PHostAddress* address) {
        size_t count = 0;
        for (const P2PCandidateInfo& c : present) {
            if (c.fAnnounced != fAnnounced || (skip && c.address == *skip)) continue;
            const size_t n = held(c.address, fAnnounced);
            if (n > count) {
                count = n;
                *address = c.address;
            }
        }
        return count;
    };
    // Its newest caller that has not acknowledged our answer (a connector
    // acknowledges only the one it keeps), else its newest: its first caller
    // stays as long as any other can go.
    auto newestOf = [&](const P2PHostAddress& address, bool fAnnounced) {
        size_t newest = none, newestOpen = none;
        for (size_t i = 0; i < present.size(); ++i) {
            const P2PCandidateInfo& c = present[i];
            if (c.fAnnounced != fAnnounced || c.address != address) continue;
            newest = i;
            if (!c.fEstablished) newestOpen = i;
        }
        return newestOpen != none ? newestOpen : newest;
    };
    auto evict = [&](size_t i) {
        if (i == none) return EP2PCandidateRoom::Refuse;
        *victim = i;
        return EP2PCandidateRoom::Evict;
    };

    // The peer itself: it is chosen at once, and everyone else goes then.
    if (newcomer.fProven) return evict(0);

    size_t inClassCount = 0;
    for (const P2PCandidateInfo& c : present)
        if (inClass(c)) ++inClassCount;
    // The other class holds places of the newcomer's: one comes back. The
    // peer takes it from the strangers at once; strangers only from a caller
    // of the peer's whose grace passed, else they go by the rules below among
    // themselves.
    if (inClassCount < P2P_MAX_CANDIDATES) {
        if (newcomer.fAnnounced) {
            P2PHostAddress address;
            most(false, nullptr, &address);
            return evict(newestOf(address, false));
        }
        const size_t i = oldest([&](const P2PCandidateInfo& c) { return c.fAnnounced && graceOver(c); });
        if (i != none) return evict(i);
    }

    // The peer's own endpoint: the oldest caller that only borrowed an
    // announced address and let its grace pass.
    if (newcomer.fEndpoint) {
        size_t i = oldest([&](const P2PCandidateInfo& c) { return c.fAnnounced && !c.fEndpoint && graceOver(c); });
        if (i != none) return evict(i);
    }
    // Whoever let its grace pass without the token gives way, acknowledged or
    // not, the oldest first, to anyone of its class, from its own address too.
    size_t i = oldest([&](const P2PCandidateInfo& c) { return inClass(c) && graceOver(c); });
    if (i != none) return evict(i);
    // A newcomer that acknowledged an answer it got while it found no room
    // (the reliable-UDP listener answers every SYN) has shown it receives at
    // its address: a caller that has not yet gives way, the newest of the
    // machine that holds the most such. An honest caller pushed out comes back
    // the same way with its own acknowledgement.
    if (newcomer.fEstablished) {
        size_t count = 0;
        for (size_t j = 0; j < present.size(); ++j) {
            const P2PCandidateInfo& c = present[j];
            if (!inClass(c) || c.fEstablished) continue;
            size_t n = 0;
            for (const P2PCandidateInfo& d : present)
                if (inClass(d) && !d.fEstablished && d.address == c.address) ++n;
            if (n >= count) { // the newest on a tie
                count = n;
                i = j;
            }
        }
        if (i != none) return evict(i);
    }

    // Another machine of the class holds two places more than the newcomer's.
    const size_t own = held(newcomer.address, newcomer.fAnnounced);
    P2PHostAddress address;
    if (most(newcomer.fAnnounced, &newcomer.address, &address) >= own + 2)
        return evict(newestOf(address, newcomer.fAnnounced));
    return EP2PCandidateRoom::Refuse;
}

size_t P2PWaitingVictim(const std::vector<P2PHostAddress>& waiting, const P2PHostAddress& newcomer)
{
    size_t victim = 0, most = 0;
    for (size_t i = 0; i < waiting.size(); ++i) {
        size_t n = waiting[i] == newcomer ? 1 : 0;
        bool older = false; // an older one of this address was counted already
        for (size_t j = 0; j < waiting.size(); ++j) {
            if (waiting[j] != waiting[i]) continue;
            ++n;
            if (j < i) older = true;
        }
        if (!older && n > most) { // the first of an address, oldest first: a tie keeps the older
            most = n;
            victim = i;
        }
    }
    return victim;
}

bool P2PDescribeCandidate(const sockaddr* address, socklen_t length, EP2PAnnounced announced, bool fEstablished,
                          DWORD arrival, P2PCandidateInfo* out)
{
    P2PCandidateInfo info;
    if (!out || !P2PMachineFromSockaddr(address, length, &info.address)) return false;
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
