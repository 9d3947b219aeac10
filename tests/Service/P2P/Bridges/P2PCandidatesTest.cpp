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

// "A" an announced caller, "s1" a stranger at address 1; arrivals from 0 on,
// 100 ms apart.
std::vector<P2PCandidateInfo> Table(const std::vector<std::string>& callers)
{
    std::vector<P2PCandidateInfo> table;
    DWORD at = 0;
    for (const std::string& c : callers) {
        P2PCandidateInfo info;
        info.fAnnounced = c == "A";
        info.address = Host(info.fAnnounced ? "192.0.2.7" : ("198.51.100." + c.substr(1)).c_str());
        info.arrival = at;
        at += 100;
        table.push_back(info);
    }
    return table;
}

} // namespace

TEST(P2PCandidates, WhoGivesWay)
{
    struct Case {
        const char* name;
        std::vector<std::string> present;
        const char* newcomer;
        DWORD now;
        EP2PCandidateRoom room;
        size_t victim; // when Evict
    } cases[] = {
        {"room for a stranger", {"s1", "s2", "s3"}, "s4", 400, EP2PCandidateRoom::Fits, 0},
        {"the peer among four strangers", {"s1", "s1", "s1", "s1"}, "A", 400, EP2PCandidateRoom::Fits, 0},
        {"a flood pushes out its own oldest", {"s1", "s9", "s1", "s1"}, "s1", 400, EP2PCandidateRoom::Evict, 0},
        {"a caller alone at its address stays", {"s9", "s1", "s1", "s1"}, "s1", 400, EP2PCandidateRoom::Evict, 1},
        {"a newcomer alone pushes out the flood", {"s9", "s1", "s1", "s1"}, "s5", 400, EP2PCandidateRoom::Evict, 1},
        {"a tie: the newcomer's address gives way", {"s1", "s1", "s2", "s2"}, "s2", 400, EP2PCandidateRoom::Evict,
         2},
        {"the most held gives way before a newcomer's own", {"s2", "s1", "s1", "s1"}, "s2", 400,
         EP2PCandidateRoom::Evict, 1},
        {"all alone, the oldest in its grace", {"s1", "s2", "s3", "s4"}, "s5", P2P_CANDIDATE_GRACE_MS - 1,
         EP2PCandidateRoom::Refuse, 0},
        {"all alone, the oldest past its grace", {"s1", "s2", "s3", "s4"}, "s5", P2P_CANDIDATE_GRACE_MS,
         EP2PCandidateRoom::Evict, 0},
        {"announced ones do not count for strangers", {"A", "A", "s1", "s2", "s3"}, "s4", 500,
         EP2PCandidateRoom::Fits, 0},
        {"four announced: the oldest of them gives way", {"s1", "A", "A", "A", "A"}, "A", 500,
         EP2PCandidateRoom::Evict, 1},
        {"eight in all, none of them strangers", {"A", "A", "A", "A", "A", "A", "A", "A"}, "s1", 800,
         EP2PCandidateRoom::Refuse, 0},
        {"eight in all: a stranger gives way to a stranger", {"A", "A", "A", "A", "A", "A", "s1", "s1"}, "s2", 800,
         EP2PCandidateRoom::Evict, 6},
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

// A stranger calling faster than anyone else, from one address or from a new
// one each time, never holds more than its few places, and never pushes out
// the peer's caller when the peer is announced or the stranger has one address.
TEST(P2PCandidates, AFloodKeepsItsBoundAndThePeersCaller)
{
    for (bool oneAddress : {true, false}) {
        for (bool announced : {true, false}) {
            SCOPED_TRACE(std::string(oneAddress ? "one address" : "new addresses") +
                         (announced ? ", peer announced" : ", peer not announced"));
            std::vector<P2PCandidateInfo> present;
            P2PCandidateInfo peer;
            peer.address = Host("192.0.2.7");
            peer.fAnnounced = announced;
            bool peerIn = false;
            for (DWORD now = 0, call = 0; now < 20000; now += 5, ++call) {
                P2PCandidateInfo c;
                c.arrival = now;
                if (now == 1000) {
                    c = peer;
                    c.arrival = now;
                } else {
                    std::string ip = oneAddress ? "198.51.100.9" : "203.0." + std::to_string(call / 250 % 250) + "." +
                                                                      std::to_string(1 + call % 250);
                    c.address = Host(ip.c_str());
                }
                size_t victim = 0;
                switch (P2PCandidateRoom(present, c, now, &victim)) {
                case EP2PCandidateRoom::Evict:
                    if (announced || oneAddress) {
                        ASSERT_FALSE(peerIn && present[victim].address == peer.address) << "pushed out at " << now;
                    }
                    present.erase(present.begin() + static_cast<long>(victim));
                    [[fallthrough]];
                case EP2PCandidateRoom::Fits:
                    present.push_back(c);
                    if (now == 1000) peerIn = true;
                    break;
                case EP2PCandidateRoom::Refuse:
                    break;
                }
                size_t strangers = 0;
                for (const P2PCandidateInfo& p : present) strangers += p.fAnnounced ? 0 : 1;
                ASSERT_LE(strangers, P2P_MAX_CANDIDATES);
                ASSERT_LE(present.size(), P2P_MAX_CANDIDATES_IN_ALL);
            }
            // A peer not announced, among strangers from new addresses, may
            // find no room (it calls again once announced); otherwise it
            // always does.
            if (announced || oneAddress) {
                EXPECT_TRUE(peerIn);
            }
        }
    }
}

TEST(P2PCandidates, AnnouncedAddressesIgnorePortsAndKeepTheNewest)
{
    P2PAnnouncedAddresses announced;
    announced.Note({P2PENDPOINT{0, 1, "198.51.100.20", "4000"}, P2PENDPOINT{0, 0, "192.0.2.2", "4001"},
                    P2PENDPOINT{1, 1, "2001:db8::5", "4002"}, P2PENDPOINT{0, 0, "not an address", "1"}});
    EXPECT_EQ(3u, announced.Count());
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(61000);
    inet_pton(AF_INET, "198.51.100.20", &v4.sin_addr);
    EXPECT_TRUE(announced.Contains(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:192.0.2.2", &mapped.sin6_addr);
    EXPECT_TRUE(announced.Contains(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::5", &v6.sin6_addr);
    EXPECT_TRUE(announced.Contains(reinterpret_cast<sockaddr*>(&v6), sizeof v6));
    inet_pton(AF_INET, "198.51.100.21", &v4.sin_addr);
    EXPECT_FALSE(announced.Contains(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
    EXPECT_FALSE(announced.Contains(reinterpret_cast<sockaddr*>(&v4), sizeof v4 - 1));

    // The same address again takes no place; past the limit the oldest goes.
    for (int i = 0; i < 40; ++i)
        announced.Note({P2PENDPOINT{0, 0, "10.1.0." + std::to_string(i), "1"}, P2PENDPOINT{0, 0, "10.1.0.0", "2"}});
    EXPECT_EQ(P2PAnnouncedAddresses::kMax, announced.Count());
    inet_pton(AF_INET, "198.51.100.20", &v4.sin_addr);
    EXPECT_FALSE(announced.Contains(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
    inet_pton(AF_INET, "10.1.0.39", &v4.sin_addr);
    EXPECT_TRUE(announced.Contains(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
}
