// Which callers a listener holds until one proves itself with the set-up token
// (both bridges: the TCP bridge's accepted connections, the reliable-UDP
// bridge's callers of each listening socket). Two promises:
//
//   the peer's own connector always finds room, however fast strangers call
//   the listening port; and strangers never make the listener hold more than
//   a few callers.
//
// The rules, for a newcomer:
//   - From an address the peer announced (the endpoints its session signalled,
//     P2PAnnouncedAddresses): never refused for room. With
//     P2P_MAX_CANDIDATES of them held, the oldest of them gives way.
//   - From any other address (a stranger, or the peer before its endpoints
//     arrived): taken while fewer than P2P_MAX_CANDIDATES strangers are held
//     (and 2 * P2P_MAX_CANDIDATES callers in all). When that room is full,
//     the address that holds the most of it gives way with its oldest caller;
//     the newcomer's own address does whenever it holds as many as any other.
//     So a flood from one machine, from however many ports, only pushes out
//     its own earlier calls, and a caller alone at its address is never
//     pushed out by it. When every stranger is alone at its address, the
//     oldest gives way once it has had P2P_CANDIDATE_GRACE_MS to prove itself
//     (time enough for a handshake and a lost segment); before that the
//     newcomer is refused. A refused reliable-UDP connector calls again with
//     its next SYN a second later, by when its endpoints have usually
//     arrived.
//
// Callers compare by IP address alone: a NAT may give the peer's connection
// another port than the one it announced.
//
// Owner: the bridges. Threads: the main thread only.
#pragma once

#include <sys/socket.h>

#include <deque>
#include <string>
#include <vector>

#include "TransportBridge.h"

// The address a caller calls from, without its port: IPv4 (an IPv4-mapped
// IPv6 address counts as IPv4) or IPv6.
struct P2PHostAddress {
    int family = 0; // 0 none, AF_INET or AF_INET6
    BYTE bytes[16] = {};
    bool operator==(const P2PHostAddress& other) const;
    bool operator!=(const P2PHostAddress& other) const { return !(*this == other); }
};
// False for anything but an IPv4 or IPv6 socket address.
bool P2PHostAddressFromSockaddr(const sockaddr* address, socklen_t length, P2PHostAddress* out);
// False unless the text is a numeric IPv4 or IPv6 address.
bool P2PHostAddressFromText(const std::string& text, P2PHostAddress* out);

// A listener takes every connection that reaches it as a candidate, a few at a
// time, until one proves itself with the set-up token (the owner's nonce
// check, CheckSetupNonce); each has this long to do so. A stranger who
// connects first, or sends garbage, then loses only its own candidate.
constexpr size_t P2P_MAX_CANDIDATES = 4;
constexpr DWORD P2P_CANDIDATE_LIMIT_MS = 15000;
// A stranger has this long to prove itself before a stranger from another
// address may push it out.
constexpr DWORD P2P_CANDIDATE_GRACE_MS = 3000;
// At most this many callers of one listener (or listening socket) in all.
constexpr size_t P2P_MAX_CANDIDATES_IN_ALL = 2 * P2P_MAX_CANDIDATES;

struct P2PCandidateInfo {
    P2PHostAddress address;
    bool fAnnounced = false; // the peer announced its address
    DWORD arrival = 0;       // P2P clock when it was taken
};

enum class EP2PCandidateRoom {
    Fits,   // taken; nobody gives way
    Evict,  // taken once the caller at *victim is dropped
    Refuse, // not taken
};

// Room for newcomer among present (the callers held, oldest first) at time now.
EP2PCandidateRoom P2PCandidateRoom(const std::vector<P2PCandidateInfo>& present, const P2PCandidateInfo& newcomer,
                                   DWORD now, size_t* victim);

// The addresses of the endpoints a peer announced during one set-up of a bridge
// (its listening endpoints to a connector, its connecting endpoints to a
// listener), the newest kMax of them.
class P2PAnnouncedAddresses {
public:
    static constexpr size_t kMax = 32;
    void Note(const P2PEndpointList& endpoints);
    bool Contains(const sockaddr* address, socklen_t length) const;
    size_t Count() const { return m_addresses.size(); }

private:
    std::deque<P2PHostAddress> m_addresses; // oldest first
};
