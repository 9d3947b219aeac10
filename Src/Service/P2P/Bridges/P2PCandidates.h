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
// from one address many times, and the one it keeps may be any of them. The
// one it keeps acknowledges at once (the reliable-UDP handshake's last ACK,
// the TCP hello) and shows the set-up token right behind (its first chunk, the
// peer's NONCE): that, and only that, proves it is the peer, and it is chosen
// there and then. An acknowledgement proves only that the caller receives at
// its address, which any stranger off the peer's path does as well. So every
// caller held has its grace (P2P_CANDIDATE_GRACE_MS: a round trip and a lost
// segment) to show the token, and once that passes it is no reason to refuse
// anyone, whatever it acknowledged; within its grace an acknowledgement only
// makes it outrank callers that have not acknowledged (forged SYNs).
//
// Callers come in two classes: strangers, and the addresses the peer
// announced (P2PAnnouncedAddresses). Each class is owed P2P_MAX_CANDIDATES
// places, and uses the other's while they are free, P2P_MAX_CANDIDATES_IN_ALL
// in all. The rules, for a newcomer, the first that applies:
//   1. A free place: taken.
//   2. The newcomer showed the token (it is the peer; on a listener without a
//      token to prove, its acknowledgement is the proof): the caller held
//      longest gives way. It is chosen at once, and the others go with it.
//   3. Its class holds fewer than it is owed: the other class gives a place
//      back. To the peer, the stranger address holding the most gives way
//      with its newest caller that has not acknowledged, else its newest; to
//      a stranger, only a caller of the peer's whose grace passed does, else
//      the rules below go on among the strangers (the peer's callers never go
//      to a stranger within their grace).
//   4. From the address and port of an endpoint the peer announced (which a
//      stranger off the peer's path does not know): the oldest announced
//      caller from another port whose grace passed gives way, whatever its
//      address.
//   5. A caller of its class whose grace passed (the oldest) gives way, to a
//      newcomer from its own address too: callers that never show the token,
//      acknowledging or not, from any ports, hold a place for their grace
//      only.
//   6. The newcomer acknowledged an answer it got while it found no room (the
//      reliable-UDP listener answers every SYN, and takes a caller in on its
//      ACK; a TCP connection waits for its proof): a caller of its class that
//      has not acknowledged gives way, the newest of the address that holds
//      the most such. An honest caller pushed out comes back the same way, so
//      forged SYNs, at any rate, never keep out a caller that receives at its
//      address.
//   7. Another machine of its class holds at least two places more than the
//      newcomer's: it gives way with its newest caller that has not
//      acknowledged, else its newest; its first caller stays as long as any
//      other can go. A flood from one machine keeps its places and takes no
//      more, and a machine that holds nothing gets one.
//   8. Otherwise the newcomer is refused: a reliable-UDP caller still gets its
//      answer and comes in with its acknowledgement (6) or its token (2); a
//      TCP connection waits without a place (P2P_MAX_WAITING below) and comes
//      in with its token (2), or is closed when its grace passes without it.
// Within its grace a caller is never pushed out by a later one from its own
// machine, save by one that acknowledged while it has not (6) or by the peer
// itself (2), nor by another machine's once it acknowledged, save to give a
// class back its place (3) or to a machine that holds two fewer (7). So: a
// connector through 4-8 endpoints keeps whichever caller it kept, first or
// last, and shows its token on it; forged SYNs, however fast and from whatever
// address, never keep out or push out a caller that receives at its address;
// strangers that acknowledge and never show the token, from however many
// machines, never keep out the peer, which shows it; and one newcomer costs a
// few walks over at most P2P_MAX_CANDIDATES_IN_ALL callers and at most one
// caller dropped.
//
// Callers compare by machine (P2PMachineFromSockaddr) and, for the peer's own
// endpoints, by address and port: a NAT may give the peer's connection another
// port than the one it announced, and an IPv6 host calls from any address of
// its /64.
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
// The machine a caller counts as: its IPv4 address, or the /64 of its IPv6
// address (the host bits zeroed): a host takes any address of its /64 at
// will, a new one for every call if it likes, and must not be a new machine
// each time. False as above.
bool P2PMachineFromSockaddr(const sockaddr* address, socklen_t length, P2PHostAddress* out);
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
// A caller has this long to show the set-up token (its acknowledgement of our
// answer and the peer's NONCE right behind it) before any other caller may
// push it out.
constexpr DWORD P2P_CANDIDATE_GRACE_MS = 3000;
// At most this many callers of one listener (or listening socket) in all.
constexpr size_t P2P_MAX_CANDIDATES_IN_ALL = 2 * P2P_MAX_CANDIDATES;

// A TCP connection is in the listener's kernel whole before the listener sees
// who calls, so a refused one cannot be answered and taken in later on its
// acknowledgement as a reliable-UDP SYN is. Instead it waits, without a place:
// no frame reader, no buffer, only its descriptor and at most the first bytes
// of its hello and token unread, for its grace (P2P_CANDIDATE_GRACE_MS). Its
// hello and the set-up token behind it make it the peer (rule 2); anything
// else, its end, or its grace passing closes it. At most this many wait per
// listener; when all of them wait, P2PWaitingVictim says which gives way.
constexpr size_t P2P_MAX_WAITING = 32;

struct P2PCandidateInfo {
    P2PHostAddress address;    // the machine it calls from (P2PMachineFromSockaddr)
    bool fAnnounced = false;   // the peer announced its address
    bool fEndpoint = false;    // ... and its port with it: one of the peer's own endpoints
    bool fEstablished = false; // it acknowledged our answer (the reliable-UDP handshake's
                               // ACK, the TCP hello): nobody off its path could have
    bool fProven = false;      // a newcomer that showed the set-up token: the peer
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

// Which waiting connection is closed for a newcomer from machine newcomer
// when P2P_MAX_WAITING wait (waiting: their machines, oldest first): the
// oldest of the machine that holds the most, the newcomer counted, on a tie
// the machine whose oldest is oldest. So a flood from a few machines pushes
// out only its own, and the connection a connector keeps waits out the
// round trip to its hello. Returns an index into waiting; waiting not empty.
size_t P2PWaitingVictim(const std::vector<P2PHostAddress>& waiting, const P2PHostAddress& newcomer);

// What the peer announced of the socket address a caller calls from.
enum class EP2PAnnounced {
    No,       // nothing: a stranger, or the peer before its endpoints arrived
    Address,  // the address of one of its endpoints
    Endpoint, // one of its endpoints, address and port
};

// A caller's record for the room (not proven: a caller held never is):
// false for anything but an IPv4 or IPv6 socket address.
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
