// The attempt loop of two computers on a hand-set clock: each side's
// decisions (start, join, drop, answer wait, back-off, member) are made by
// CDirectAttempts, the code the peer object runs; the rest of a side (the
// tunnel's answer wait and set-up interval, the key pair's time, the relay's
// delay and retransmissions, the direct path's negotiation and its end in an
// outage) is modelled as the peer object and the direct tunnel behave.
// Outages of any length, 0-5 s each way, loss, restarts, signing out and in
// and a reassigned address: the pair goes direct within one capped back-off
// of the path working, and an attempt a peer never answers ends at its
// answer wait.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "DirectAttempts.h"

namespace {

constexpr int64_t kKeyPairMs = 300;         // a key pair and a device on the main thread
constexpr int64_t kFramePeriodMs = 1000;    // each side sends the other a frame this often
// A switched tunnel on a dead path ends after its side's keep-alive or idle
// timer: each side on its own, somewhere in this range.
constexpr int64_t kDeadPathMinMs = 10000, kDeadPathMaxMs = 90000;
// A switched tunnel whose peer's side is gone ends this long after the
// peer's set-up message made it check the path.
constexpr int64_t kPathCheckMs = 3000;
// Devices give up a path that does not connect, each on its own timer.
constexpr int64_t kConnectFailMinMs = 15000, kConnectFailMaxMs = 45000;
constexpr int kNegotiationTrips = 8;        // relayed messages from the answer to the switch

const GUID kMemberX = {0x1111, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const GUID kMemberY = {0x2222, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};

enum Msg { ACTIVATE, ANSWER };

struct Tunnel {
    int id = 0;
    int64_t createdMs = 0;
    int64_t answerDueMs = 0; // 0 once the peer's switch channel spoke
    bool switched = false;
};

struct Side {
    CDirectAttempts policy;
    bool up = true;
    bool attempted = false; // an attempt runs or is being made
    bool joins = true;      // false: a peer that never joins (its attempts off)
    bool ownAttempts = true;
    Tunnel tunnel;          // id 0: none
    GUID member = GUID_NULL; // the member the other side's server named for it
    int64_t longestUnanswered = 0; // the longest an unanswered tunnel held its place
    int attempts = 0;
};

class PairSim {
public:
    PairSim(int64_t delayAB, int64_t delayBA, double loss, int64_t setUpIntervalMs, unsigned seed)
        : m_rng(seed), m_loss(loss), m_interval(setUpIntervalMs)
    {
        m_delay[0] = delayAB;
        m_delay[1] = delayBA;
        for (int s = 0; s < 2; s++) At(s * 500, [this, s] { Frame(s); });
    }

    Side side[2];
    bool pathWorks = true;
    int64_t now = 0;
    int64_t directSince = -1; // both switched since

    bool Direct() const { return side[0].tunnel.switched && side[1].tunnel.switched; }

    void RunUntil(int64_t t, const std::function<bool()>& stop = nullptr)
    {
        while (!m_events.empty() && m_events.begin()->first.first <= t) {
            auto it = m_events.begin();
            now = it->first.first;
            auto fn = std::move(it->second);
            m_events.erase(it);
            fn();
            if (Direct() && directSince < 0) directSince = now;
            if (!Direct()) directSince = -1;
            if (stop && stop()) return;
        }
        now = t;
    }
    // The first time from now the pair is direct, or -1 by the limit.
    int64_t TimeToDirect(int64_t limitMs)
    {
        int64_t start = now;
        RunUntil(start + limitMs, [this] { return Direct(); });
        return Direct() ? now - start : -1;
    }

    void SetPath(bool works)
    {
        pathWorks = works;
        if (works) return;
        for (int s = 0; s < 2; s++) {
            if (!side[s].tunnel.switched) continue;
            int id = side[s].tunnel.id;
            At(now + Uniform(kDeadPathMinMs, kDeadPathMaxMs), [this, s, id] {
                if (!pathWorks) End(s, id, true);
            });
        }
    }
    // The side's service restarts: its peer object and tunnel are new, its
    // policy fresh; the other side's switched tunnel sees its socket go.
    void Restart(int s)
    {
        Drop(s);
        side[s].policy = CDirectAttempts();
        side[s].policy.OnMemberNamed(side[1 - s].member);
        Lost(1 - s);
    }
    // Side s signs out and in (as `member`): the other side's peer object for
    // it goes and a new one takes the kept wait if it is the same member's;
    // s itself starts afresh (a new link).
    void SignOutAndIn(int s, const GUID& member)
    {
        int o = 1 - s;
        Drop(s);
        side[s].policy = CDirectAttempts();
        // The other side: its peer object ends (the end kept), a new one resumes.
        if (side[o].tunnel.id) End(o, side[o].tunnel.id, true);
        CDirectAttempts kept = side[o].policy;
        side[o].policy = CDirectAttempts();
        side[o].attempted = false;
        side[o].policy.OnMemberNamed(member);
        if (CDirectAttempts::SameMember(kept.Member(), member))
            side[o].policy.Resume(kept.RetryAtMs(), kept.WaitMs(), kept.Member());
        side[s].member = member;
    }
    void NameMember(int s, const GUID& member)
    {
        side[s].member = member;
        side[1 - s].policy.OnMemberNamed(member);
    }

private:
    int64_t Uniform(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(m_rng); }
    void At(int64_t t, std::function<void()> fn) { m_events.emplace(std::make_pair(t, m_seq++), std::move(fn)); }

    // One relayed message from s to the other side: the delay and, on a lossy
    // link, TCP's retransmissions (1 s, doubled).
    void Relay(int s, Msg msg, int tunnelId)
    {
        int64_t delay = m_delay[s];
        for (int64_t rto = 1000; std::uniform_real_distribution<double>(0, 1)(m_rng) < m_loss; rto *= 2) delay += rto;
        int o = 1 - s;
        At(now + delay, [this, o, msg, tunnelId] { Receive(o, msg, tunnelId); });
    }

    void Frame(int s)
    {
        Side& me = side[s];
        if (me.up && me.ownAttempts && !me.attempted && me.policy.MayStart(now)) StartMaking(s);
        At(now + kFramePeriodMs, [this, s] { Frame(s); });
    }

    void StartMaking(int s)
    {
        side[s].attempted = true;
        int gen = m_gen[s];
        At(now + kKeyPairMs, [this, s, gen] {
            if (gen != m_gen[s]) return; // restarted meanwhile
            Made(s);
        });
    }

    void Made(int s)
    {
        Side& me = side[s];
        me.attempts++;
        me.tunnel = Tunnel();
        me.tunnel.id = ++m_ids;
        me.tunnel.createdMs = now;
        me.tunnel.answerDueMs = now + me.policy.AnswerWaitMs();
        me.policy.OnStarted(now);
        int id = me.tunnel.id;
        Relay(s, ACTIVATE, id);
        At(me.tunnel.answerDueMs, [this, s, id] {
            Tunnel& t = side[s].tunnel;
            if (t.id == id && t.answerDueMs != 0) End(s, id, false);
        });
        At(now + m_interval, [this, s, id] {
            if (side[s].tunnel.id == id && !side[s].tunnel.switched) End(s, id, true);
        });
    }

    void End(int s, int id, bool answered)
    {
        Side& me = side[s];
        if (me.tunnel.id != id) return;
        if (!answered) me.longestUnanswered = std::max(me.longestUnanswered, now - me.tunnel.createdMs);
        me.tunnel = Tunnel();
        me.attempted = false;
        me.policy.OnEnded(now, answered);
    }

    void Receive(int s, Msg msg, int fromTunnel)
    {
        Side& me = side[s];
        if (!me.up) return;
        if (me.tunnel.id && !me.tunnel.switched) {
            me.tunnel.answerDueMs = 0; // the peer spoke
            if (msg == ACTIVATE) {
                Relay(s, ANSWER, me.tunnel.id);
            } else if (msg == ANSWER) {
                Negotiate(s, me.tunnel.id, fromTunnel);
            }
            return;
        }
        if (me.tunnel.switched) {
            // A set-up message checks a switched path: it ends after the
            // check's pings when the peer's side of it is gone.
            int id = me.tunnel.id;
            if (!side[1 - s].tunnel.switched) At(now + kPathCheckMs, [this, s, id] { End(s, id, true); });
            return;
        }
        // No tunnel: the peer's set-up is joined unless an attempt of ours is
        // being made.
        if ((msg == ACTIVATE || msg == ANSWER) && me.joins && !me.attempted && me.policy.OnPeerSetUp(now))
            StartMaking(s);
    }

    // The connecting side's device negotiates with the peer's over the relay,
    // then both switch; on a dead path the devices give up.
    void Negotiate(int s, int mine, int theirs)
    {
        int o = 1 - s;
        int64_t trip = (m_delay[0] + m_delay[1]) / 2;
        int64_t took = kNegotiationTrips * trip + 200;
        At(now + took, [this, s, o, mine, theirs] {
            if (side[s].tunnel.id != mine || side[o].tunnel.id != theirs) return; // one side went meanwhile
            if (!pathWorks) {
                At(now + Uniform(kConnectFailMinMs, kConnectFailMaxMs), [this, s, mine] { End(s, mine, true); });
                At(now + Uniform(kConnectFailMinMs, kConnectFailMaxMs), [this, o, theirs] { End(o, theirs, true); });
                return;
            }
            for (int x : {s, o}) {
                side[x].tunnel.switched = true;
                side[x].tunnel.answerDueMs = 0;
                side[x].policy.OnSwitched();
            }
        });
    }

    void Drop(int s)
    {
        m_gen[s]++;
        side[s].tunnel = Tunnel();
        side[s].attempted = false;
    }
    // The other side's tunnel loses its peer: a switched one sees the socket
    // end; one in set-up waits out its timers.
    void Lost(int s)
    {
        if (side[s].tunnel.switched) End(s, side[s].tunnel.id, true);
    }

    std::mt19937 m_rng;
    double m_loss;
    int64_t m_interval;
    int64_t m_delay[2];
    int m_gen[2] = {0, 0};
    int m_ids = 0;
    uint64_t m_seq = 0;
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> m_events;
};

// Slack over one capped back-off: the attempt that starts then, joined, its
// answer and the negotiation, at the slowest relay of the table.
int64_t SetUpSlack(int64_t delayAB, int64_t delayBA, double loss)
{
    return 3 * TUNNEL_ANSWER_WAIT_MAX_MS / 2 + kNegotiationTrips * (delayAB + delayBA) + (loss > 0 ? 30000 : 0);
}

} // namespace

// Both back-offs grown by an outage of the direct path: after the path works
// again the pair is direct within one capped back-off (plus a set-up), at
// every delay of the relay from 0 to 5 s each way, with and without loss, for
// outages of any length and both set-up intervals.
TEST(DirectAttemptsSim, PairGoesDirectWithinOneCappedBackOffOfTheRestore)
{
    struct Case {
        int64_t ab, ba;
        double loss;
    } cases[] = {{0, 0, 0}, {10, 10, 0}, {3000, 3000, 0}, {3000, 0, 0}, {0, 4000, 0}, {5000, 5000, 0},
                 {2000, 2000, 0.2}, {5000, 1000, 0.2}};
    int64_t worstLan = 0;
    for (const Case& c : cases) {
        for (int64_t interval : {600000, 20000}) {
            // A set-up interval shorter than the set-up itself at this delay
            // never lets a pair switch, whatever the loop does.
            if (kNegotiationTrips * (c.ab + c.ba) > interval) continue;
            for (int64_t outage : {0, 15000, 200000, 420000, 1800000}) {
                for (unsigned seed = 1; seed <= 3; seed++) {
                    SCOPED_TRACE(::testing::Message() << c.ab << "/" << c.ba << " ms, loss " << c.loss << ", interval "
                                                      << interval << ", outage " << outage << ", seed " << seed);
                    PairSim sim(c.ab, c.ba, c.loss, interval, seed);
                    int64_t first = sim.TimeToDirect(PEER_P2P_RETRY_MAX_MS + SetUpSlack(c.ab, c.ba, c.loss));
                    ASSERT_GE(first, 0) << "never direct from the start";
                    if (outage == 0) continue;
                    sim.RunUntil(sim.now + 5000);
                    sim.SetPath(false);
                    sim.RunUntil(sim.now + outage);
                    sim.SetPath(true);
                    int64_t took = sim.TimeToDirect(PEER_P2P_RETRY_MAX_MS + SetUpSlack(c.ab, c.ba, c.loss));
                    ASSERT_GE(took, 0) << "not direct within one capped back-off of the restore";
                    if (c.ab <= 10 && c.ba <= 10) worstLan = std::max(worstLan, took);
                }
            }
        }
    }
    std::printf("[ figures  ] LAN pair: direct at most %lld ms after the direct path is restored\n",
                static_cast<long long>(worstLan));
    // An attempt under way at the restore may still fail on what its devices
    // saw of the dead path; the one capped back-off runs from its end.
    EXPECT_LE(worstLan, PEER_P2P_RETRY_MAX_MS + kConnectFailMaxMs);
}

// A relayed round trip of 6-12 s (3 s of delay each way on a member's link
// comes to 9-12 s through the server): the first attempts give up before the
// peer's word comes, the late word teaches the wait, and the pair is direct
// within a few exchanges, far inside 240 s.
TEST(DirectAttemptsSim, SlowRelayGoesDirectFromTheStart)
{
    for (int64_t delay : {3000, 4500, 5000, 6000}) {
        for (int64_t other : {int64_t(0), delay}) {
            for (unsigned seed = 1; seed <= 5; seed++) {
                SCOPED_TRACE(::testing::Message() << delay << "/" << other << " ms, seed " << seed);
                PairSim sim(delay, other, 0, 600000, seed);
                int64_t took = sim.TimeToDirect(240000);
                ASSERT_GE(took, 0) << "not direct within 240 s";
                if (delay == other && seed == 1)
                    std::printf("[ figures  ] relayed round trip %lld s: direct after %lld ms\n",
                                static_cast<long long>(2 * delay / 1000), static_cast<long long>(took));
                EXPECT_LE(sim.side[0].attempts + sim.side[1].attempts, 8);
            }
        }
    }
}

// A peer that never joins (its attempts off): each attempt of ours holds its
// place for the answer wait and no longer. One that starts its own attempt
// 12 s after ours (a peer without joins whose frame comes then) is joined:
// direct in about 12 s, with no full retry.
TEST(DirectAttemptsSim, SilentPeerHoldsAPlaceForTheAnswerWaitOnly)
{
    PairSim sim(50, 50, 0, 600000, 1);
    sim.side[1].joins = false;
    sim.side[1].ownAttempts = false;
    sim.RunUntil(900000);
    EXPECT_GE(sim.side[0].attempts, 5);
    EXPECT_LE(sim.side[0].longestUnanswered, TUNNEL_ANSWER_WAIT_MS);
    EXPECT_FALSE(sim.Direct());

    PairSim late(50, 50, 0, 600000, 1);
    late.side[1].joins = false;
    late.side[1].ownAttempts = false;
    late.RunUntil(12000);
    late.side[1].ownAttempts = true;
    int64_t took = late.TimeToDirect(60000);
    ASSERT_GE(took, 0);
    std::printf("[ figures  ] a peer whose own attempt starts at 12 s: direct at %lld ms\n",
                static_cast<long long>(late.now));
    EXPECT_LE(late.now, 15000) << "joined, not retried after the back-off";
}

// Restarts and signing out and in during an outage: the pair is direct
// within one capped back-off of the path working. A member signing out and
// in keeps its wait at the other side; another member at its address starts
// afresh and goes direct at once.
TEST(DirectAttemptsSim, RestartsSignOutsAndAReassignedAddress)
{
    for (unsigned seed = 1; seed <= 5; seed++) {
        SCOPED_TRACE(seed);
        PairSim sim(200, 200, 0, 600000, seed);
        sim.NameMember(1, kMemberX);
        ASSERT_GE(sim.TimeToDirect(60000), 0);
        sim.SetPath(false);
        sim.RunUntil(sim.now + 250000);
        sim.Restart(0);
        sim.RunUntil(sim.now + 100000);
        sim.SignOutAndIn(1, kMemberX);
        EXPECT_GT(sim.side[0].policy.WaitMs(), PEER_P2P_RETRY_FIRST_MS) << "X's wait kept across its sign-out";
        sim.RunUntil(sim.now + 70000);
        sim.SetPath(true);
        int64_t took = sim.TimeToDirect(PEER_P2P_RETRY_MAX_MS + SetUpSlack(200, 200, 0));
        ASSERT_GE(took, 0);

        // X fails for 420 s, signs out, Y gets its address.
        sim.SetPath(false);
        sim.RunUntil(sim.now + 420000);
        EXPECT_EQ(PEER_P2P_RETRY_MAX_MS, sim.side[0].policy.WaitMs());
        sim.SetPath(true);
        sim.SignOutAndIn(1, kMemberY);
        EXPECT_EQ(0, sim.side[0].policy.RetryAtMs()) << "Y does not inherit X's wait";
        int64_t y = sim.TimeToDirect(60000);
        ASSERT_GE(y, 0);
        EXPECT_LE(y, 10000);
        if (seed == 1) std::printf("[ figures  ] Y at X's address: direct after %lld ms\n", static_cast<long long>(y));
    }
}
