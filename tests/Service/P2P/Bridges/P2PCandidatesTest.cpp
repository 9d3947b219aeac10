// Who gives way among a listener's callers (P2PCandidateRoom), and the
// addresses a peer announced, on hand-made tables.
#include "P2PCandidates.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

P2PHostAddress Host(const char* text)
{
    P2PHostAddress a;
    EXPECT_TRUE(P2PHostAddressFromText(text, &a)) << text;
    return a;
}

// "A" a caller from the peer's announced address, "E" from one of its own
// endpoints (that address and the port announced with it), "A2" from another
// address it announced, "s1" a stranger at address 1, "v1" a stranger at
// 2001:db8:0:1::1 (one more "1" per further address of that /64, "w1" in
// 2001:db8:0:2::/64); a "+" behind it: the caller acknowledged our answer, a
// "!": it showed the set-up token too. Arrivals from 0 on, 100 ms apart.
std::vector<P2PCandidateInfo> Table(const std::vector<std::string>& callers)
{
    std::vector<P2PCandidateInfo> table;
    DWORD at = 0;
    for (std::string c : callers) {
        P2PCandidateInfo info;
        info.fProven = c.back() == '!';
        if (info.fProven) c.pop_back();
        info.fEstablished = info.fProven || c.back() == '+';
        if (c.back() == '+') c.pop_back();
        info.fAnnounced = c[0] == 'A' || c[0] == 'E';
        info.fEndpoint = c[0] == 'E';
        std::string ip = info.fAnnounced ? "192.0.2." + (c.size() > 1 ? c.substr(1) : std::string("7"))
                                         : "198.51.100." + c.substr(1);
        if (c[0] == 'v' || c[0] == 'w')
            ip = std::string("2001:db8:0:") + (c[0] == 'v' ? "1" : "2") + "::" + std::to_string(c.size() - 1);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
        if (ip.find(':') == std::string::npos)
            info.address = Host(ip.c_str());
        else
            EXPECT_TRUE(P2PMachineFromSockaddr(reinterpret_cast<const sockaddr*>(&a), sizeof a, &info.address));
        info.arrival = at;
        at += 100;
        table.push_back(info);
    }
    return table;
}

} // namespace

TEST(P2PCandidates, WhoGivesWay)
{
    const DWORD grace = P2P_CANDIDATE_GRACE_MS;
    struct Case {
        const char* name;
        std::vector<std::string> present;
        const char* newcomer;
        DWORD now;
        EP2PCandidateRoom room;
        size_t victim; // when Evict
    } cases[] = {
        // A free place, whoever holds the others.
        {"room for a stranger", {"s1", "s2", "s3"}, "s4", 400, EP2PCandidateRoom::Fits, 0},
        {"strangers use the peer's free places", {"s1", "s1", "s1", "s1", "s1", "s1", "s1"}, "s1", 400,
         EP2PCandidateRoom::Fits, 0},
        {"the peer uses the strangers'", {"A", "A", "A", "A", "A", "A", "A"}, "A", 400, EP2PCandidateRoom::Fits, 0},
        // A class below its due gets a place back.
        {"the peer's place back: the stranger address holding the most, its newest not acknowledged",
         {"s1", "s1", "s1+", "s1", "s2", "s2", "s3", "A"}, "A", 900, EP2PCandidateRoom::Evict, 3},
        {"the strangers': a caller whose grace passed unacknowledged", {"s1+", "A", "A", "A", "A", "A", "A", "A"},
         "s2", grace + 100, EP2PCandidateRoom::Evict, 1},
        {"... not one within its grace: the stranger's own past its grace instead",
         {"s1+", "A", "A", "A", "A", "A", "A", "A"}, "s1", grace + 99, EP2PCandidateRoom::Evict, 0},
        {"... not one within its grace, acknowledged or not", {"s1+", "A+", "A", "A", "A", "A", "A", "A"}, "s2",
         grace + 99, EP2PCandidateRoom::Evict, 0},
        {"... acknowledged and past its grace without the token, it does", {"s1+", "A+", "A+", "A+", "A+", "A+",
                                                                            "A+", "A+"},
         "s1", 2 * grace, EP2PCandidateRoom::Evict, 1},
        {"... else among the strangers", {"A", "A", "A", "A", "A", "A", "s1", "s1"}, "s2", 800,
         EP2PCandidateRoom::Evict, 7},
        // The peer's own endpoint.
        {"the peer's endpoint: a borrowed address past its grace gives way, acknowledged or not",
         {"A+", "A", "A", "A", "s1", "s1", "s1", "s1"}, "E", grace + 100, EP2PCandidateRoom::Evict, 0},
        {"... whatever address it borrowed", {"E", "A2", "A", "A", "s1", "s1", "s1", "s1"}, "E", grace + 100,
         EP2PCandidateRoom::Evict, 1},
        {"... not within its grace", {"A", "A", "A", "A", "s1", "s1", "s1", "s1"}, "E", grace - 1,
         EP2PCandidateRoom::Refuse, 0},
        {"... nor, within its grace, once it acknowledged", {"A+", "A+", "A+", "A+", "s1", "s1", "s1", "s1"}, "E",
         grace - 1, EP2PCandidateRoom::Refuse, 0},
        {"... nor a stranger: the peer's own past their grace give way instead",
         {"s1", "s1", "s1", "s1", "E+", "E+", "E+", "E+"}, "E", 2 * grace, EP2PCandidateRoom::Evict, 4},
        // Past its grace unacknowledged, a caller gives way to anyone.
        {"SYNs forged with the peer's address, past their grace, give way to its next call",
         {"A", "A", "A", "A", "s1+", "s1+", "s1+", "s1+"}, "A", grace, EP2PCandidateRoom::Evict, 0},
        {"... within their grace they stay", {"A", "A", "A", "A", "s1+", "s1+", "s1+", "s1+"}, "A", grace - 1,
         EP2PCandidateRoom::Refuse, 0},
        {"... as the peer's own endpoints do", {"E", "E", "E", "E", "s1+", "s1+", "s1+", "s1+"}, "E", grace,
         EP2PCandidateRoom::Evict, 0},
        {"a stranger's flood past its grace, to its own next call", {"s1", "s1", "s1", "s1", "s1", "s1", "s1", "s1"},
         "s1", grace, EP2PCandidateRoom::Evict, 0},
        // A newcomer that acknowledged (an answer given without a place).
        {"acknowledged: the newest not acknowledged of the address holding most such",
         {"A", "A", "A+", "A", "A2", "A2", "s1", "s1"}, "A+", 900, EP2PCandidateRoom::Evict, 3},
        {"... never one that acknowledged", {"A+", "A+", "A+", "A+", "s1", "s1", "s1", "s1"}, "A+", 900,
         EP2PCandidateRoom::Refuse, 0},
        {"... nor one of the other class", {"A", "A", "A", "A", "s1+", "s2+", "s3+", "s4+"}, "s5+", 900,
         EP2PCandidateRoom::Refuse, 0},
        // Two places more than the newcomer's address.
        {"an address holding nothing: the one holding most gives way with its newest",
         {"s9", "s1", "s1", "s1", "s1", "s1", "s1", "s1"}, "s5", 800, EP2PCandidateRoom::Evict, 7},
        {"... one that has not acknowledged first", {"s9", "s1", "s1", "s1", "s1", "s1", "s1+", "s1+"}, "s5", 800,
         EP2PCandidateRoom::Evict, 5},
        {"... and, all acknowledged, its newest", {"s9", "s1+", "s1+", "s1+", "s1+", "s1+", "s1+", "s1+"}, "s5",
         800, EP2PCandidateRoom::Evict, 7},
        {"two places more than the newcomer's: the newest gives way", {"s2", "s1", "s1", "s1", "s1", "s1", "s1", "s1"},
         "s2", 800, EP2PCandidateRoom::Evict, 7},
        {"four machines, two calls each: an unannounced peer takes the newest of the first",
         {"s1", "s2", "s3", "s4", "s1", "s2", "s3", "s4"}, "s9", 800, EP2PCandidateRoom::Evict, 4},
        {"one place more is no reason to give way", {"s1", "s1", "s1", "s2", "s2", "s3", "s3", "s4"}, "s2", 800,
         EP2PCandidateRoom::Refuse, 0},
        {"a tie is no reason either", {"s1", "s1", "s2", "s2", "s3", "s3", "s4", "s4"}, "s4", 800,
         EP2PCandidateRoom::Refuse, 0},
        {"a connector's later calls never push out its first", {"s1", "s9", "s1", "s1", "s1", "s1", "s1", "s1"},
         "s1", 800, EP2PCandidateRoom::Refuse, 0},
        {"the peer's later calls wait in their grace", {"s1", "A", "A", "A", "A", "A", "A", "A"}, "A", 800,
         EP2PCandidateRoom::Refuse, 0},
        {"another address the peer announced takes the newest", {"s1", "A", "A", "A", "A", "A", "A", "A"}, "A2",
         800, EP2PCandidateRoom::Evict, 7},
        // Every address alone.
        {"all alone, the oldest in its grace", {"s1+", "s2+", "s3+", "s4+", "s5+", "s6+", "s7+", "s8+"}, "s9",
         grace - 1, EP2PCandidateRoom::Refuse, 0},
        {"all alone, the oldest past its grace", {"s1+", "s2+", "s3+", "s4+", "s5+", "s6+", "s7+", "s8+"}, "s9",
         grace, EP2PCandidateRoom::Evict, 0},
        {"all alone past their grace, to the newcomer's address too",
         {"s1+", "s2+", "s3+", "s4+", "s5+", "s6+", "s7+", "s8+"}, "s8", grace + 800, EP2PCandidateRoom::Evict, 0},
        // The peer, showing the set-up token.
        {"the peer proven: the caller held longest gives way, the peer's own or acknowledged",
         {"A+", "s1+", "s2+", "s3+", "s4+", "s5+", "s6+", "s7+"}, "s9!", 800, EP2PCandidateRoom::Evict, 0},
        {"... however full its class", {"s1+", "A+", "A+", "A+", "A+", "A+", "A+", "A+"}, "A!", 800,
         EP2PCandidateRoom::Evict, 0},
        {"... a free place first", {"s1+", "s2+"}, "s9!", 800, EP2PCandidateRoom::Fits, 0},
        // IPv6: a /64 is one machine, whatever addresses of it call.
        {"one /64 calling from new addresses is one machine: it gives way to a newcomer holding nothing",
         {"v1", "v11", "v111", "v1111", "v11111", "v111111", "v1111111", "w1"}, "s5", 800, EP2PCandidateRoom::Evict,
         6},
        {"... and its new addresses take no place as new machines", {"v1", "v11", "v111", "s1", "s1", "s2", "s2", "s3"},
         "v1111", 800, EP2PCandidateRoom::Refuse, 0},
        {"another /64 is another machine", {"w1", "v1", "v11", "v111", "s4", "s5", "s6", "s7"}, "w11", 800,
         EP2PCandidateRoom::Evict, 3},
        {"eight in all, none of them strangers", {"A", "A", "A", "A", "A", "A", "A", "A"}, "s1", 800,
         EP2PCandidateRoom::Refuse, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<P2PCandidateInfo> present = Table(c.present);
        P2PCandidateInfo newcomer = Table({c.newcomer})[0];
        newcomer.arrival = c.now;
        size_t victim = 99;
        EXPECT_EQ(c.room, P2PCandidateRoom(present, newcomer, c.now, &victim));
        if (c.room == EP2PCandidateRoom::Evict) {
            EXPECT_EQ(c.victim, victim);
        }
    }
}

// Strangers calling faster than anyone else, from one address, from four, or
// from a new one each time, never hold more than the places there are; the
// peer, calling again each second as a connector does, finds room at its
// first call (when it is announced, or the strangers have few addresses) and
// keeps it until it shows its token a round trip later.
TEST(P2PCandidates, AFloodKeepsItsBoundAndThePeersCaller)
{
    enum EFlood { kOneAddress, kFourAddresses, kNewAddresses };
    for (EFlood flood : {kOneAddress, kFourAddresses, kNewAddresses}) {
        for (bool announced : {true, false}) {
            const char* names[] = {"one address", "four addresses", "new addresses"};
            SCOPED_TRACE(std::string(names[flood]) + (announced ? ", peer announced" : ", peer not announced"));
            std::vector<P2PCandidateInfo> present;
            P2PCandidateInfo peer;
            peer.address = Host("192.0.2.7");
            peer.fAnnounced = announced;
            DWORD peerIn = 0; // when its call was taken
            bool in = false;
            for (DWORD now = 0, call = 0; now < 20000 && !(in && now - peerIn >= 200); now += 5, ++call) {
                P2PCandidateInfo c;
                const bool peerCalls = !in && now >= 500 && now % 1000 == 500;
                if (peerCalls) {
                    c = peer;
                } else {
                    std::string ip = flood == kOneAddress      ? "198.51.100.9"
                                     : flood == kFourAddresses ? "198.51.100." + std::to_string(1 + call % 4)
                                                               : "203.0." + std::to_string(call / 250 % 250) + "." +
                                                                     std::to_string(1 + call % 250);
                    c.address = Host(ip.c_str());
                }
                c.arrival = now;
                for (P2PCandidateInfo& p : present)
                    if (in && p.address == peer.address && now - peerIn >= 100) p.fEstablished = true;
                size_t victim = 0;
                switch (P2PCandidateRoom(present, c, now, &victim)) {
                case EP2PCandidateRoom::Evict:
                    ASSERT_FALSE(in && present[victim].address == peer.address) << "pushed out at " << now;
                    present.erase(present.begin() + static_cast<long>(victim));
                    [[fallthrough]];
                case EP2PCandidateRoom::Fits:
                    present.push_back(c);
                    if (peerCalls) {
                        in = true;
                        peerIn = now;
                    }
                    break;
                case EP2PCandidateRoom::Refuse:
                    break;
                }
                ASSERT_LE(present.size(), P2P_MAX_CANDIDATES_IN_ALL);
            }
            // A peer not announced, among strangers from ever new addresses,
            // may find no room (it calls again once announced, or comes in
            // with its token); otherwise it does at once.
            if (announced || flood != kNewAddresses) {
                ASSERT_TRUE(in);
                EXPECT_EQ(500u, peerIn);
            }
        }
    }
}

// Strangers from 100 machines call 20 times a second, each acknowledging our
// answer at once and never showing the set-up token. Past their grace they
// give way to anyone; the peer, which shows its token with its
// acknowledgement, is taken whenever it comes, announced or not, whatever
// the strangers hold.
TEST(P2PCandidates, AcknowledgingStrangersNeverKeepOutThePeer)
{
    for (bool announced : {false, true}) {
        SCOPED_TRACE(announced ? "peer announced" : "peer not announced");
        std::vector<P2PCandidateInfo> present;
        size_t taken = 0, peerTaken = 0, peerCalls = 0;
        for (DWORD now = 0, call = 0; now < 60000; now += 50, ++call) {
            P2PCandidateInfo c;
            c.address = Host(("198.51.100." + std::to_string(100 + call % 100)).c_str());
            c.fEstablished = true; // its ACK, or its hello, came with it
            c.arrival = now;
            // Every 700 ms from 3.5 s on, the peer's proof.
            const bool peer = now >= 3500 && now % 700 == 0;
            if (peer) {
                c.address = Host("192.0.2.7");
                c.fAnnounced = announced;
                c.fProven = true;
                ++peerCalls;
            }
            size_t victim = 0;
            switch (P2PCandidateRoom(present, c, now, &victim)) {
            case EP2PCandidateRoom::Evict:
                ASSERT_TRUE(c.fProven || now - present[victim].arrival >= P2P_CANDIDATE_GRACE_MS ||
                            present[victim].address == c.address)
                    << "a stranger within its grace pushed out by another at " << now;
                present.erase(present.begin() + static_cast<long>(victim));
                [[fallthrough]];
            case EP2PCandidateRoom::Fits:
                if (peer) {
                    ++peerTaken; // chosen: it leaves the room at once
                    continue;
                }
                present.push_back(c);
                ++taken;
                break;
            case EP2PCandidateRoom::Refuse:
                ASSERT_FALSE(peer) << "the peer refused at " << now;
                break;
            }
            ASSERT_LE(present.size(), P2P_MAX_CANDIDATES_IN_ALL);
        }
        EXPECT_EQ(peerCalls, peerTaken);
        // The strangers take places as the earlier ones' grace passes: about
        // eight each grace.
        EXPECT_GE(taken, 8 * 60000 / P2P_CANDIDATE_GRACE_MS - 8);
    }
}

// A caller from an announced address is the peer's whatever its port (a NAT
// may change it); from the port announced with it, one of the peer's own
// endpoints.
TEST(P2PCandidates, AnnouncedAddressesAndEndpoints)
{
    P2PAnnouncedAddresses announced;
    announced.Note({P2PENDPOINT{0, 1, "198.51.100.20", "4000"}, P2PENDPOINT{0, 0, "192.0.2.2", "4001"},
                    P2PENDPOINT{1, 1, "2001:db8::5", "4002"}, P2PENDPOINT{0, 0, "not an address", "1"},
                    P2PENDPOINT{0, 0, "192.0.2.3", "70000"}, P2PENDPOINT{0, 0, "192.0.2.3", "+1"}});
    EXPECT_EQ(4u, announced.Count());
    auto v4 = [](const char* ip, int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip, &a.sin_addr);
        return a;
    };
    auto classify = [&](const auto& a, socklen_t length = sizeof(a)) {
        return announced.Classify(reinterpret_cast<const sockaddr*>(&a), length);
    };
    EXPECT_EQ(EP2PAnnounced::Endpoint, classify(v4("198.51.100.20", 4000)));
    EXPECT_EQ(EP2PAnnounced::Address, classify(v4("198.51.100.20", 61000)));
    EXPECT_EQ(EP2PAnnounced::Address, classify(v4("192.0.2.3", 70000 & 0xFFFF))) << "no port of 70000";
    EXPECT_EQ(EP2PAnnounced::Address, classify(v4("192.0.2.3", 1)));
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(4001);
    inet_pton(AF_INET6, "::ffff:192.0.2.2", &mapped.sin6_addr);
    EXPECT_EQ(EP2PAnnounced::Endpoint, classify(mapped));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(4000);
    inet_pton(AF_INET6, "2001:db8::5", &v6.sin6_addr);
    EXPECT_EQ(EP2PAnnounced::Address, classify(v6));
    EXPECT_EQ(EP2PAnnounced::No, classify(v4("198.51.100.21", 4000)));
    EXPECT_EQ(EP2PAnnounced::No, classify(v4("198.51.100.20", 4000), sizeof(sockaddr_in) - 1));

    // The same address again takes no place; past the limit the oldest goes,
    // addresses and endpoints alike.
    for (int i = 0; i < 40; ++i)
        announced.Note({P2PENDPOINT{0, 0, "10.1.0." + std::to_string(i), "1"}, P2PENDPOINT{0, 0, "10.1.0.0", "2"}});
    EXPECT_EQ(P2PAnnouncedAddresses::kMax, announced.Count());
    EXPECT_EQ(EP2PAnnounced::No, classify(v4("198.51.100.20", 4000)));
    EXPECT_EQ(EP2PAnnounced::Endpoint, classify(v4("10.1.0.39", 1)));
}

// When every waiting place of a TCP listener is taken, the address that holds
// the most, the newcomer counted, gives way with its oldest: a flood from a
// few machines pushes out only its own, never the one connection a connector
// keeps waiting for the round trip to its hello. "c" is the connector's
// address, "s1".."s9" strangers'; waiting oldest first.
TEST(P2PCandidates, WhichWaitingConnectionGivesWay)
{
    auto addresses = [](const std::vector<std::string>& names) {
        std::vector<P2PHostAddress> out;
        for (const std::string& n : names)
            out.push_back(Host(n == "c" ? "192.0.2.7" : ("198.51.100." + n.substr(1)).c_str()));
        return out;
    };
    struct Case {
        const char* name;
        std::vector<std::string> waiting;
        const char* newcomer;
        size_t victim;
    } cases[] = {
        {"one flooding machine pushes out its own oldest, not the connector's",
         {"c", "s1", "s1", "s1", "s1"}, "s1", 1},
        {"the newcomer's address counts: the flood holds as many as the connector without it",
         {"c", "c", "s1", "s1"}, "s1", 2},
        {"a tie goes to the address whose oldest is oldest", {"s2", "c", "s1", "s1", "s2"}, "c", 0},
        {"eight machines, each holding more than the connector", {"c", "s1", "s2", "s3", "s4", "s5", "s6", "s7",
                                                                  "s8", "s1", "s2", "s3", "s4", "s5", "s6", "s7"},
         "s8", 1},
        {"the connector holding the most gives way with its oldest call", {"c", "s1", "c", "s2", "c"}, "c", 0},
        {"everyone alone: the oldest", {"s3", "c", "s1", "s2"}, "s4", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.victim, P2PWaitingVictim(addresses(c.waiting), addresses({c.newcomer})[0]));
    }
}
