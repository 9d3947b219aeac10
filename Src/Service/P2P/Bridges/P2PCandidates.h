// Which callers a listener holds until one proves itself with the set-up token
// (both bridges: the TCP bridge's accepted connections, the reliable-UDP
// bridge's callers of each listening socket). Two promises:
//
//   the peer's own connector finds room, however fast strangers call the
//   listening port (or holds it already with its earlier calls); and strangers
//   never make the listener hold more than a few callers.
//
// A caller we answered (the reliable-UDP listener's SYN+ACK, the TCP
// listener's accept) may be the one the peer's connector keeps: a connector
// takes the first answer it gets and closes its other sockets, so a connector
// that reaches one listening socket through several of its endpoints calls
// from one address many times. Once in, a caller is therefore never pushed out
// by a later call from its own address (save one case, the peer's own
// endpoint below); that address's later calls wait while its places are full.
// The rules, for a newcomer, among the callers of its class (strangers, or the
// addresses the peer announced, P2PAnnouncedAddresses), each class
// P2P_MAX_CANDIDATES places of the 2 * P2P_MAX_CANDIDATES in all:
//   - A free place in its class: taken.
//   - From the address and port of an endpoint the peer announced (which a
//     stranger off the peer's path does not know): the oldest announced caller
//     that came from another port and has not acknowledged our answer within
//     P2P_CANDIDATE_GRACE_MS gives way, whatever its address. SYNs forged with
//     the peer's address, which can never acknowledge, cannot keep it out.
//   - Another address of its class holds at least two places more than the
//     newcomer's: it gives way with its newest caller that has not
//     acknowledged our answer (a connector acknowledges only the one it
//     keeps), else its newest; its first caller stays as long as any other
//     can go. A flood from one machine, however many ports it calls from,
//     keeps its places and takes no more, and a machine that holds nothing
//     gets one.
//   - Every other address holds one place: a newcomer whose address holds
//     none takes the place of the oldest once it has had P2P_CANDIDATE_GRACE_MS
//     to prove itself (time enough for a handshake and a lost segment). The
//     grace runs from that caller's own arrival: strangers calling again and
//     again from a few addresses take no new places, so nothing restarts it.
//   - Otherwise the newcomer is refused. A refused reliable-UDP connector
//     calls again with its next SYN a second later, by when its endpoints have
//     usually arrived.
// So one newcomer costs a few walks over at most 2 * P2P_MAX_CANDIDATES callers
// and at most one caller dropped.
//
// Callers compare by IP address (and, for the peer's own endpoints, port): a
// NAT may give the peer's connection another port than the one it announced.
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
// A decimal port 1..65535 (an endpoint's port text); 0 for anything else.
WORD P2PPortFromText(const std::string& text);

// A listener takes every connection that reaches it as a candidate, a few at a
// time, until one proves itself with the set-up token (the owner's nonce
// check, CheckSetupNonce); each has this long to do so. A stranger who
// connects first, or sends garbage, then loses only its own candidate.
constexpr size_t P2P_MAX_CANDIDATES = 4;
constexpr DWORD P2P_CANDIDATE_LIMIT_MS = 15000;
// A caller has this long to prove itself (and, on the reliable-UDP bridge, to
// acknowledge our answer) before a caller from another address may push it out.
constexpr DWORD P2P_CANDIDATE_GRACE_MS = 3000;
// At most this many callers of one listener (or listening socket) in all.
constexpr size_t P2P_MAX_CANDIDATES_IN_ALL = 2 * P2P_MAX_CANDIDATES;

struct P2PCandidateInfo {
    P2PHostAddress address;
    bool fAnnounced = false;   // the peer announced its address
    bool fEndpoint = false;    // ... and its port with it: one of the peer's own endpoints
    bool fEstablished = false; // it acknowledged our answer (an accepted TCP connection
                               // always has): nobody off its path could have
    DWORD arrival = 0;         // P2P clock when it was taken
};

enum class EP2PCandidateRoom {
    Fits,   // taken; nobody gives way
    Evict,  // taken once the caller at *victim is dropped
    Refuse, // not taken
};

// Room for newcomer among present (the callers held, oldest first) at time now.
EP2PCandidateRoom P2PCandidateRoom(const std::vector<P2PCandidateInfo>& present, const P2PCandidateInfo& newcomer,
                                   DWORD now, size_t* victim);

// What the peer announced of the socket address a caller calls from.
enum class EP2PAnnounced {
    No,       // nothing: a stranger, or the peer before its endpoints arrived
    Address,  // the address of one of its endpoints
    Endpoint, // one of its endpoints, address and port
};

// A caller's record for the room: false for anything but an IPv4 or IPv6
// socket address.
bool P2PDescribeCandidate(const sockaddr* address, socklen_t length, EP2PAnnounced announced, bool fEstablished,
                          DWORD arrival, P2PCandidateInfo* out);

// The endpoints a peer announced during one set-up of a bridge (its listening
// endpoints to a connector, its connecting endpoints to a listener): the
// newest kMax addresses, and the newest kMax endpoints with their ports.
class P2PAnnouncedAddresses {
public:
    static constexpr size_t kMax = 32;
    void Note(const P2PEndpointList& endpoints);
    EP2PAnnounced Classify(const sockaddr* address, socklen_t length) const;
    size_t Count() const { return m_addresses.size(); }

private:
    struct Endpoint {
        P2PHostAddress address;
        WORD port = 0; // host order
    };
    std::deque<P2PHostAddress> m_addresses; // oldest first
    std::deque<Endpoint> m_endpoints;       // oldest first
};
