// The attempt loop of two computers, and of hostile members, on a hand-set
// clock. Every decision of a side (start, join, drop, the post and its
// ticket, busy, a failed send or post, an end and which attempt it was) is
// made by CDirectAttempts, and every set-up place is held by
// CAttemptLease, the code the peer object and the direct tunnel run; only
// the rest of a computer (the main thread's key pair, the relay's delay and
// retransmissions, the negotiation's relayed legs, the direct path and its
// end in an outage, the peer objects' ends) is modelled here. Outages of any
// length, 0-5 s each way, loss, restarts, signing out and in, a reassigned
// address, refused sends and 8 or 16 members that ask and never go on: the
// pair goes direct within one capped back-off of the path working, each
// attempt that does not move gives its place up at its answer wait, and what
// one member can make us spend is bounded.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DirectAttempts.h"

namespace {

constexpr int64_t kKeyPairMs = 300;         // a key pair and a device on the main thread
constexpr int64_t kPostMs = 1;              // message 1124 reaching the main thread
constexpr int64_t kFramePeriodMs = 1000;    // each side sends the other a frame this often
constexpr int kPlaces = 8;                  // TUNNEL_P2P_MAX_ATTEMPTS
// A switched tunnel on a dead path ends after its side's keep-alive or idle
// timer: each side on its own, somewhere in this range.
constexpr int64_t kDeadPathMinMs = 10000, kDeadPathMaxMs = 90000;
// A switched tunnel whose peer's side is gone ends this long after the
// peer's set-up message made it check the path.
constexpr int64_t kPathCheckMs = 3000;
// Devices give up a path that does not connect, each on its own timer.
constexpr int64_t kConnectFailMinMs = 15000, kConnectFailMaxMs = 45000;
// Relayed legs from the answer to the switch (KSIP, the switch channel, the
// key exchange), alternating sides; each is a first step for its receiver.
constexpr int kNegotiationLegs = 8;

const GUID kMemberX = {0x1111, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const GUID kMemberY = {0x2222, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};

enum Msg { ACTIVATE, ANSWER, LEG };

struct Tunnel {
    int id = 0;       // 0: none
    uint32_t ticket = 0;
    int64_t madeMs = 0;
    int64_t activatedMs = 0;
    CAttemptLease lease;
    bool answered = false;
    int64_t answerTookMs = 0;
    bool connected = false;
    bool switched = false;
};

// One peer object: a computer's side for one remote.
struct Node {
    int computer = 0;       // whose places it takes
    int counterpart = -1;   // the node of the remote for us; -1: a hostile member
    CDirectAttempts policy;
    int object = 0;         // the peer object's identity: a new one after a restart or sign-out
    std::set<uint32_t> posted; // tickets the current object posted
    bool up = true;
    bool ownAttempts = true; // frames of ours start attempts
    bool hostile = false;    // sends scNetActivate every second, never goes on
    Tunnel tunnel;
    GUID member = GUID_NULL; // the member the other side's server named for it
    int attempts = 0;        // tunnels made (key pairs)
    std::vector<int64_t> keyPairsAt;
    int64_t longestStill = 0; // the longest a tunnel held its place without a first step
};

struct SimOptions {
    bool activateFails = false; // every scNetActivate refused (the control queue full)
    bool postFails = false;     // every post of message 1124 refused
    int64_t mainThreadMs = kPostMs; // message 1124 reaching the main thread
};

class Net {
public:
    // Two computers a (0) and b (1), one node each for the other, and the
    // hostile members of a.
    Net(int64_t delayAB, int64_t delayBA, double loss, int64_t setUpIntervalMs, unsigned seed, int hostile = 0)
        : m_rng(seed), m_loss(loss), m_interval(setUpIntervalMs)
    {
        m_delay[0] = delayAB;
        m_delay[1] = delayBA;
        nodes.resize(2 + hostile);
        nodes[0].computer = 0;
        nodes[0].counterpart = 1;
        nodes[1].computer = 1;
        nodes[1].counterpart = 0;
        for (Node& n : nodes) n.policy.Start(true);
        for (int h = 0; h < hostile; h++) {
            Node& n = nodes[2 + h];
            n.computer = 0;
            n.hostile = true;
            n.ownAttempts = false; // a has no frames for them
            int i = 2 + h;
            At(Uniform(0, 999), [this, i] { HostileAsks(i); });
        }
        for (int s = 0; s < 2; s++) At(s * 500, [this, s] { Frame(s); });
    }

    std::vector<Node> nodes;
    SimOptions opt;
    bool pathWorks = true;
    int64_t connectMs = 0; // how long the bridges take to connect on a working path
    int64_t now = 0;
    int strayMakes = 0; // tunnels made for a post the making object never sent

    bool Direct() const { return nodes[0].tunnel.switched && nodes[1].tunnel.switched; }
    int PlacesHeld(int computer) const { return static_cast<int>(m_places[computer].size()); }

    void RunUntil(int64_t t, const std::function<bool()>& stop = nullptr)
    {
        while (!m_events.empty() && m_events.begin()->first.first <= t) {
            auto it = m_events.begin();
            now = it->first.first;
            auto fn = std::move(it->second);
            m_events.erase(it);
            fn();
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
            if (!nodes[s].tunnel.switched) continue;
            int id = nodes[s].tunnel.id;
            At(now + Uniform(kDeadPathMinMs, kDeadPathMaxMs), [this, s, id] {
                if (!pathWorks) End(s, id);
            });
        }
    }
    // The side's service restarts: its peer object and tunnel are new, its
    // policy fresh; the other side's switched tunnel sees its socket go.
    void Restart(int s)
    {
        NewObject(s);
        nodes[s].policy.OnMemberNamed(nodes[1 - s].member);
        int o = 1 - s;
        if (nodes[o].tunnel.switched) End(o, nodes[o].tunnel.id);
    }
    // Side s signs out and in (as `member`): the other side's peer object for
    // it closes (its attempt's end kept) and a new one resumes what the peer
    // manager kept for the same member; s itself starts afresh (a new link).
    void SignOutAndIn(int s, const GUID& member)
    {
        int o = 1 - s;
        NewObject(s);
        CloseAndRemake(o, member);
        nodes[s].member = member;
    }
    void NameMember(int s, const GUID& member)
    {
        nodes[s].member = member;
        nodes[1 - s].policy.OnMemberNamed(member);
    }
    // A's peer object for node n closes (the member signed out) and the next
    // message makes a new one, which resumes what the manager kept.
    void CloseAndRemake(int n, const GUID& member)
    {
        Node& me = nodes[n];
        if (me.tunnel.id) {
            End(n, me.tunnel.id);
        } else if (me.policy.GetState() == CDirectAttempts::STATE_MAKING) {
            me.policy.OnMakeFailed(now, me.policy.Ticket()); // the close ends the attempt being made
        }
        CDirectAttempts::Kept kept = me.policy.GetKept();
        bool keep = !kept.IsFresh();
        me.policy = CDirectAttempts();
        me.policy.Start(true);
        me.object++;
        me.posted.clear();
        me.policy.OnMemberNamed(member);
        if (keep && CDirectAttempts::SameMember(kept.member, member)) me.policy.Resume(kept);
    }
    // Key pairs node n made in the minute ending now.
    int KeyPairsInLastMinute(int n) const
    {
        int k = 0;
        for (int64_t t : nodes[n].keyPairsAt) k += t > now - 60000;
        return k;
    }
    int MostKeyPairsInAMinute(int n) const
    {
        int most = 0;
        const auto& v = nodes[n].keyPairsAt;
        for (size_t i = 0; i < v.size(); i++) {
            int k = 0;
            for (size_t j = i; j < v.size() && v[j] < v[i] + 60000; j++) k++;
            most = std::max(most, k);
        }
        return most;
    }

private:
    int64_t Uniform(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(m_rng); }
    void At(int64_t t, std::function<void()> fn) { m_events.emplace(std::make_pair(t, m_seq++), std::move(fn)); }

    void NewObject(int n)
    {
        Node& me = nodes[n];
        if (me.tunnel.id) FreePlace(n);
        me.tunnel = Tunnel();
        me.policy = CDirectAttempts();
        me.policy.Start(true);
        me.object++;
        me.posted.clear();
    }

    // One relayed message from node n to its counterpart: the delay and, on a
    // lossy link, TCP's retransmissions (1 s, doubled).
    void Relay(int n, Msg msg, int leg = 0)
    {
        int to = nodes[n].counterpart;
        if (to < 0) return; // a hostile member reads nothing
        int64_t delay = m_delay[nodes[n].computer];
        for (int64_t rto = 1000; std::uniform_real_distribution<double>(0, 1)(m_rng) < m_loss; rto *= 2) delay += rto;
        At(now + delay, [this, to, msg, leg] { Receive(to, msg, leg); });
    }

    void Frame(int n)
    {
        Node& me = nodes[n];
        if (me.up && me.ownAttempts && me.policy.GetState() == CDirectAttempts::STATE_IDLE)
            if (uint32_t ticket = me.policy.OnOwnFrame(now)) Post(n, ticket);
        At(now + kFramePeriodMs, [this, n] { Frame(n); });
    }

    void HostileAsks(int n)
    {
        Receive(n, ACTIVATE, 0); // its scNetActivate, as the relay hands it to a
        At(now + 1000, [this, n] { HostileAsks(n); });
    }

    void Post(int n, uint32_t ticket)
    {
        Node& me = nodes[n];
        if (opt.postFails) {
            me.policy.OnPostFailed(now, ticket);
            return;
        }
        me.posted.insert(ticket);
        int object = me.object;
        At(now + opt.mainThreadMs, [this, n, ticket, object] { Make(n, ticket, object); });
    }

    // Message 1124 on the main thread: it reaches the object it was posted
    // by (found by address: the current object) with its ticket.
    void Make(int n, uint32_t ticket, int postedBy)
    {
        Node& me = nodes[n];
        uint32_t making;
        bool joined;
        if (!me.up || !me.policy.OnMake(ticket, &making, &joined)) return;
        if (me.object != postedBy || !me.posted.count(making)) strayMakes++;
        bool yields = joined && me.policy.Yields();
        if (!TakePlace(n, yields)) {
            me.policy.OnBusy(now, making, NextPlaceMs(me.computer));
            return;
        }
        me.attempts++;
        me.keyPairsAt.push_back(now);
        me.tunnel = Tunnel();
        me.tunnel.id = ++m_ids;
        me.tunnel.ticket = making;
        me.tunnel.madeMs = now;
        me.tunnel.lease.Begin(now, me.policy.AnswerWaitMs(), yields);
        int id = me.tunnel.id;
        int object = me.object;
        At(now + kKeyPairMs, [this, n, id, object] { Activate(n, id, object); });
    }

    void Activate(int n, int id, int object)
    {
        Node& me = nodes[n];
        if (me.object != object || me.tunnel.id != id) return;
        if (opt.activateFails) { // closed without a word to the peer object: an end of the attempt being made
            FreePlace(n);
            me.policy.OnMakeFailed(now, me.tunnel.ticket);
            me.tunnel = Tunnel();
            return;
        }
        me.tunnel.activatedMs = now;
        me.policy.OnStarted(now, me.tunnel.ticket);
        Relay(n, ACTIVATE);
        ArmLease(n, id);
        At(now + m_interval, [this, n, id] {
            if (nodes[n].tunnel.id == id && !nodes[n].tunnel.switched) End(n, id);
        });
    }

    void ArmLease(int n, int id)
    {
        int64_t due = nodes[n].tunnel.lease.DueMs();
        if (due == 0) return;
        At(due, [this, n, id] {
            Tunnel& t = nodes[n].tunnel;
            if (t.id != id || t.lease.DueMs() == 0) return;
            if (t.lease.Overdue(now))
                End(n, id);
            else
                ArmLease(n, id); // renewed meanwhile
        });
    }

    bool TakePlace(int n, bool yields)
    {
        auto& places = m_places[nodes[n].computer];
        if (static_cast<int>(places.size()) >= kPlaces) {
            // As the tunnel takes one: every overdue attempt ends, failing
            // those one that yields and has not moved.
            std::vector<int> out;
            int yielding = -1;
            for (int p : places) {
                const CAttemptLease& l = nodes[p].tunnel.lease;
                if (l.Overdue(now))
                    out.push_back(p);
                else if (yielding < 0 && l.GivesWayTo(yields, now))
                    yielding = p;
            }
            if (out.empty() && yielding >= 0) out.push_back(yielding);
            for (int p : out) End(p, nodes[p].tunnel.id);
        }
        if (static_cast<int>(places.size()) >= kPlaces) return false;
        places.insert(n);
        return true;
    }
    int64_t NextPlaceMs(int computer)
    {
        int64_t next = 0;
        for (int p : m_places[computer]) {
            int64_t due = nodes[p].tunnel.lease.DueMs();
            if (due != 0 && (next == 0 || due < next)) next = due;
        }
        return next;
    }
    // A member that never goes on makes no progress whatever its lease saw.
    void FreePlace(int n)
    {
        Tunnel& t = nodes[n].tunnel;
        if (t.lease.DueMs() != 0 && (t.lease.Steps() == 0 || nodes[n].hostile))
            nodes[n].longestStill = std::max(nodes[n].longestStill, now - t.madeMs);
        t.lease.End();
        m_places[nodes[n].computer].erase(n);
    }

    void End(int n, int id)
    {
        Node& me = nodes[n];
        if (me.tunnel.id != id) return;
        FreePlace(n);
        CDirectAttempts::End e;
        e.answered = me.tunnel.answered;
        e.answerTookMs = me.tunnel.answerTookMs;
        e.connected = me.tunnel.connected;
        uint32_t ticket = me.tunnel.ticket;
        me.tunnel = Tunnel();
        me.policy.OnEnded(now, ticket, e);
    }

    void Receive(int n, Msg msg, int leg)
    {
        Node& me = nodes[n];
        if (!me.up) return;
        Tunnel& t = me.tunnel;
        if (t.id && !t.switched) {
            if (msg == ACTIVATE) {
                t.lease.OnStep(now, CAttemptLease::StepOfPeerSetUp(false));
                Relay(n, ANSWER);
            } else if (msg == ANSWER && !t.answered && t.activatedMs) {
                t.answered = true;
                t.answerTookMs = std::max<int64_t>(now - t.activatedMs, 1);
                t.lease.OnStep(now, CAttemptLease::StepOfPeerSetUp(true));
                Negotiate(n, 0);
            } else if (msg == LEG) {
                Negotiate(n, leg);
            }
            return;
        }
        if (t.switched) {
            // A set-up message checks a switched path: it ends after the
            // check's pings when the peer's side of it is gone.
            int id = t.id;
            int o = me.counterpart;
            if (msg == ACTIVATE && (o < 0 || !nodes[o].tunnel.switched))
                At(now + kPathCheckMs, [this, n, id] { End(n, id); });
            return;
        }
        // No tunnel: the policy joins or drops.
        if (msg == LEG) return;
        uint32_t ticket = 0;
        if (me.policy.OnPeerSetUp(now, true, msg == ANSWER, &ticket) == CDirectAttempts::JOIN) Post(n, ticket);
    }

    // Leg k of the negotiation reached node n: a first step for it; the next
    // leg goes back. The legs need the direct path from the third on (the
    // devices connect); on a dead path the devices give up instead.
    void Negotiate(int n, int k)
    {
        Tunnel& t = nodes[n].tunnel;
        if (k > 0) t.lease.OnStep(now, ATTEMPT_STEP_SIP << (k - 1));
        if (k >= 2) t.connected = true;
        if (k == 1 && !pathWorks) {
            int o = nodes[n].counterpart;
            int mine = t.id, theirs = nodes[o].tunnel.id;
            At(now + Uniform(kConnectFailMinMs, kConnectFailMaxMs), [this, n, mine] { End(n, mine); });
            At(now + Uniform(kConnectFailMinMs, kConnectFailMaxMs), [this, o, theirs] { End(o, theirs); });
            return;
        }
        if (k == 1 && connectMs > 0) {
            // This side's engine answers the peer's KSIP text (each side has
            // the other's endpoints then), and the bridges call and punch
            // for a while before the devices connect and the negotiation
            // goes on.
            int o = nodes[n].counterpart;
            int theirs = nodes[o].tunnel.id;
            At(now + m_delay[nodes[n].computer], [this, o, theirs] {
                Tunnel& peer = nodes[o].tunnel;
                if (peer.id == theirs) peer.lease.OnStep(now, ATTEMPT_STEP_SIP);
            });
            At(now + connectMs, [this, n, k] { Relay(n, LEG, k + 1); });
            return;
        }
        if (k + 1 < kNegotiationLegs) {
            Relay(n, LEG, k + 1);
            return;
        }
        int o = nodes[n].counterpart;
        if (!nodes[o].tunnel.id) return;
        for (int x : {n, o}) {
            Tunnel& s = nodes[x].tunnel;
            s.switched = true;
            s.connected = true;
            CDirectAttempts::End e;
            e.answered = s.answered;
            e.answerTookMs = s.answerTookMs;
            e.connected = true;
            nodes[x].policy.OnSwitched(s.ticket, e);
            FreePlace(x);
        }
    }

    std::mt19937 m_rng;
    double m_loss;
    int64_t m_interval;
    int64_t m_delay[2];
    int m_ids = 0;
    uint64_t m_seq = 0;
    std::set<int> m_places[2];
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> m_events;
};

// Slack over one capped back-off: the attempt that starts then, joined, its
// answer and the negotiation, at the slowest relay of the table.
int64_t SetUpSlack(int64_t delayAB, int64_t delayBA, double loss)
{
    return 3 * TUNNEL_ANSWER_WAIT_MAX_MS / 2 + kNegotiationLegs * (delayAB + delayBA) + (loss > 0 ? 30000 : 0);
}

} // namespace

// Both back-offs grown by an outage of the direct path: after the path works
// again the pair is direct within one capped back-off (plus a set-up), at
// every delay of the relay from 0 to 5 s each way, with and without loss, for
// outages of any length and both set-up intervals. The outage costs a
// bounded number of attempts, and no attempt holds a place unmoved beyond
// its answer wait.
TEST(DirectAttemptsSim, PairGoesDirectWithinOneCappedBackOffOfTheRestore)
{
    struct Case {
        int64_t ab, ba;
        double loss;
    } cases[] = {{0, 0, 0}, {10, 10, 0}, {3000, 3000, 0}, {3000, 0, 0}, {0, 4000, 0}, {5000, 5000, 0},
                 {2000, 2000, 0.2}, {5000, 1000, 0.2}};
    int64_t worstLan = 0;
    int mostAttempts = 0;
    for (const Case& c : cases) {
        for (int64_t interval : {600000, 20000}) {
            // A set-up interval shorter than the set-up itself at this delay
            // never lets a pair switch, whatever the loop does.
            if (kNegotiationLegs * (c.ab + c.ba) > interval) continue;
            for (int64_t outage : {0, 15000, 200000, 420000, 1800000}) {
                for (unsigned seed = 1; seed <= 3; seed++) {
                    SCOPED_TRACE(::testing::Message() << c.ab << "/" << c.ba << " ms, loss " << c.loss << ", interval "
                                                      << interval << ", outage " << outage << ", seed " << seed);
                    Net sim(c.ab, c.ba, c.loss, interval, seed);
                    int64_t first = sim.TimeToDirect(PEER_P2P_RETRY_MAX_MS + SetUpSlack(c.ab, c.ba, c.loss));
                    ASSERT_GE(first, 0) << "never direct from the start";
                    if (outage == 0) continue;
                    sim.RunUntil(sim.now + 5000);
                    int before = sim.nodes[0].attempts + sim.nodes[1].attempts;
                    sim.SetPath(false);
                    sim.RunUntil(sim.now + outage);
                    sim.SetPath(true);
                    int64_t took = sim.TimeToDirect(PEER_P2P_RETRY_MAX_MS + SetUpSlack(c.ab, c.ba, c.loss));
                    ASSERT_GE(took, 0) << "not direct within one capped back-off of the restore";
                    if (c.ab <= 10 && c.ba <= 10) worstLan = std::max(worstLan, took);
                    int attempts = sim.nodes[0].attempts + sim.nodes[1].attempts - before;
                    if (outage == 1800000 && c.loss == 0) mostAttempts = std::max(mostAttempts, attempts);
                    // The back-off: a 30-minute outage costs a few dozen
                    // attempts of the two sides, not one every few seconds.
                    EXPECT_LE(attempts, 2 * (2 + static_cast<int>(outage / PEER_P2P_RETRY_MAX_MS)) + 14);
                    for (int s = 0; s < 2; s++)
                        EXPECT_LE(sim.nodes[s].longestStill, TUNNEL_ANSWER_WAIT_MAX_MS)
                            << "an attempt held its place unmoved past its answer wait";
                }
            }
        }
    }
    std::printf("[ figures  ] LAN pair: direct at most %lld ms after the direct path is restored; at most %d "
                "attempts in a 30-minute outage\n",
                static_cast<long long>(worstLan), mostAttempts);
    // An attempt under way at the restore may still fail on what its devices
    // saw of the dead path; the one capped back-off runs from its end.
    EXPECT_LE(worstLan, PEER_P2P_RETRY_MAX_MS + kConnectFailMaxMs);
}

// A relayed round trip of 6-12 s (3 s of delay each way on a member's link
// comes to 9-12 s through the server): the first attempts give up before the
// peer's answer comes, the late answer teaches the wait, and the pair is
// direct within a few exchanges, far inside 240 s.
TEST(DirectAttemptsSim, SlowRelayGoesDirectFromTheStart)
{
    for (int64_t delay : {3000, 4500, 5000, 6000}) {
        for (int64_t other : {int64_t(0), delay}) {
            for (unsigned seed = 1; seed <= 5; seed++) {
                SCOPED_TRACE(::testing::Message() << delay << "/" << other << " ms, seed " << seed);
                Net sim(delay, other, 0, 600000, seed);
                int64_t took = sim.TimeToDirect(240000);
                ASSERT_GE(took, 0) << "not direct within 240 s";
                if (delay == other && seed == 1)
                    std::printf("[ figures  ] relayed round trip %lld s: direct after %lld ms\n",
                                static_cast<long long>(2 * delay / 1000), static_cast<long long>(took));
                EXPECT_LE(sim.nodes[0].attempts + sim.nodes[1].attempts, 8);
            }
        }
    }
}

// The learnt wait comes back down: a relay slow at first and fast later
// leaves the next silent attempt holding its place for the first wait, not
// for the slow relay's.
TEST(DirectAttemptsSim, AnswerWaitComesBackDownWhenTheRelayIsFast)
{
    CDirectAttempts p;
    p.Start(true);
    uint32_t t = p.OnOwnFrame(1000);
    uint32_t making;
    bool joined;
    ASSERT_TRUE(p.OnMake(t, &making, &joined));
    p.OnStarted(1000, t);
    p.OnEnded(11000, t, CDirectAttempts::End()); // unanswered
    uint32_t join;
    ASSERT_EQ(CDirectAttempts::JOIN, p.OnPeerSetUp(15000, true, true, &join)); // its answer, 14 s after
    EXPECT_EQ(42000u, p.AnswerWaitMs());
    ASSERT_TRUE(p.OnMake(join, &making, &joined));
    p.OnStarted(15300, join);
    CDirectAttempts::End fast;
    fast.answered = true;
    fast.answerTookMs = 200;
    p.OnSwitched(join, fast);
    EXPECT_EQ(TUNNEL_ANSWER_WAIT_MS, p.AnswerWaitMs());

    // The peer's own scNetActivate teaches nothing, however late.
    CDirectAttempts q;
    q.Start(true);
    t = q.OnOwnFrame(1000);
    ASSERT_TRUE(q.OnMake(t, &making, &joined));
    q.OnStarted(1000, t);
    q.OnEnded(11000, t, CDirectAttempts::End());
    ASSERT_EQ(CDirectAttempts::JOIN, q.OnPeerSetUp(51000, true, false, &join));
    EXPECT_EQ(TUNNEL_ANSWER_WAIT_MS, q.AnswerWaitMs());
}

// A peer that never joins (its attempts off): each attempt of ours holds its
// place for the answer wait and no longer. One that starts its own attempt
// 12 s after ours (a peer without joins whose frame comes then) is joined:
// direct in about 12 s, with no full retry.
TEST(DirectAttemptsSim, SilentPeerHoldsAPlaceForTheAnswerWaitOnly)
{
    Net sim(50, 50, 0, 600000, 1);
    sim.nodes[1].up = false;
    sim.RunUntil(900000);
    EXPECT_GE(sim.nodes[0].attempts, 5);
    EXPECT_LE(sim.nodes[0].longestStill, TUNNEL_ANSWER_WAIT_MS);
    EXPECT_FALSE(sim.Direct());

    Net late(50, 50, 0, 600000, 1);
    late.nodes[1].up = false;
    late.RunUntil(12000);
    late.nodes[1].up = true;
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
        Net sim(200, 200, 0, 600000, seed);
        sim.NameMember(1, kMemberX);
        ASSERT_GE(sim.TimeToDirect(60000), 0);
        sim.SetPath(false);
        sim.RunUntil(sim.now + 250000);
        sim.Restart(0);
        sim.RunUntil(sim.now + 100000);
        sim.SignOutAndIn(1, kMemberX);
        EXPECT_GT(sim.nodes[0].policy.WaitMs(), PEER_P2P_RETRY_FIRST_MS) << "X's wait kept across its sign-out";
        sim.RunUntil(sim.now + 70000);
        sim.SetPath(true);
        int64_t took = sim.TimeToDirect(PEER_P2P_RETRY_MAX_MS + SetUpSlack(200, 200, 0));
        ASSERT_GE(took, 0);

        // X fails for 420 s, signs out, Y gets its address.
        sim.SetPath(false);
        sim.RunUntil(sim.now + 420000);
        EXPECT_EQ(PEER_P2P_RETRY_MAX_MS, sim.nodes[0].policy.WaitMs());
        sim.SetPath(true);
        sim.SignOutAndIn(1, kMemberY);
        EXPECT_EQ(0, sim.nodes[0].policy.RetryAtMs()) << "Y does not inherit X's wait";
        int64_t y = sim.TimeToDirect(60000);
        ASSERT_GE(y, 0);
        EXPECT_LE(y, 10000);
        EXPECT_EQ(0, sim.strayMakes);
        if (seed == 1) std::printf("[ figures  ] Y at X's address: direct after %lld ms\n", static_cast<long long>(y));
    }
}

// 8 and 16 members of a ask a for a direct tunnel once a second and never go
// on. The honest pair a and b is direct within 30 s of b's first frame
// whether b starts with them or minutes later; no attempt holds a place
// unmoved past its answer wait; each member costs a at most 3 key pairs in
// any minute, however it signs out and in.
TEST(DirectAttemptsSim, HostileMembersDoNotKeepAPairFromGoingDirect)
{
    for (int hostile : {8, 16}) {
        for (int64_t bStarts : {int64_t(0), int64_t(5000), int64_t(120000), int64_t(600000)}) {
            for (unsigned seed = 1; seed <= 3; seed++) {
                SCOPED_TRACE(::testing::Message() << hostile << " members, b from " << bStarts << " ms, seed " << seed);
                Net sim(50, 50, 0, 600000, seed, hostile);
                sim.nodes[1].up = false; // b signs in later
                sim.nodes[0].ownAttempts = false;
                sim.RunUntil(bStarts);
                sim.nodes[1].up = true;
                sim.nodes[0].ownAttempts = true; // b's frames come, and a answers them
                int64_t took = sim.TimeToDirect(30000);
                ASSERT_GE(took, 0) << "not direct within 30 s of b's first frame";
                if (seed == 1)
                    std::printf("[ figures  ] %d hostile members, b from %lld s: direct after %lld ms\n", hostile,
                                static_cast<long long>(bStarts / 1000), static_cast<long long>(took));
                sim.RunUntil(sim.now + 600000);
                int most = 0;
                for (size_t n = 2; n < sim.nodes.size(); n++) {
                    most = std::max(most, sim.MostKeyPairsInAMinute(static_cast<int>(n)));
                    EXPECT_LE(sim.nodes[n].longestStill, TUNNEL_ANSWER_WAIT_MS) << "member " << n;
                    // After the first minutes one join per join pacing at most.
                    EXPECT_LE(sim.KeyPairsInLastMinute(static_cast<int>(n)), 1) << "member " << n;
                }
                EXPECT_LE(most, 3) << "key pairs one member caused in a minute";
                EXPECT_TRUE(sim.Direct());
                if (seed == 1 && bStarts == 0)
                    std::printf("[ figures  ] %d hostile members: at most %d key pairs a minute for one member\n",
                                hostile, most);
            }
        }
    }
    // One member signing out and in between its requests, while our main
    // thread is slow: its next peer object resumes the join pacing the
    // manager kept, so it is no faster, and a join posted before the
    // sign-out lands on no later peer object.
    Net sim(50, 50, 0, 600000, 1, 1);
    sim.opt.mainThreadMs = 700;
    sim.nodes[1].up = false;
    sim.nodes[0].ownAttempts = false;
    for (int64_t t = 0; t < 600000; t += 3000) {
        sim.RunUntil(t);
        sim.CloseAndRemake(2, kMemberX);
    }
    // Its joins end at once (the close), so they come at 0, 5, 15, 35, 75 s
    // and then one a minute.
    EXPECT_LE(sim.MostKeyPairsInAMinute(2), 4);
    EXPECT_LE(sim.KeyPairsInLastMinute(2), 1);
    EXPECT_EQ(0, sim.strayMakes) << "a post landed on a later peer object";
}

// A refused scNetActivate (the control queue full, the link not up) or a
// refused post is an attempt that ended: the next frame after the wait tries
// again, and once sends go through the pair is direct. No lasting flag.
// A path whose bridges take most of their connect time-out (a lossy TCP
// path, hole punching behind port-restricted NATs): once the peer's engine
// negotiates, the attempt keeps its place while the bridges connect, and the
// pair goes direct with its first attempt (one tunnel on each side).
TEST(DirectAttemptsSim, ASlowConnectKeepsItsPlaceUntilTheBridgesConnect)
{
    for (int64_t connect : {5000, 20000, 40000, 49000}) {
        for (unsigned seed = 1; seed <= 3; seed++) {
            SCOPED_TRACE(::testing::Message() << "connect " << connect << " ms, seed " << seed);
            Net sim(10, 10, 0, 600000, seed);
            sim.connectMs = connect;
            int64_t took = sim.TimeToDirect(120000);
            ASSERT_GE(took, 0) << "never direct";
            EXPECT_LE(took, connect + 15000);
            EXPECT_EQ(sim.nodes[0].attempts + sim.nodes[1].attempts, 2) << "an attempt was cut while it connected";
        }
    }
}

TEST(DirectAttemptsSim, RefusedSendOrPostIsAnEndAndIsTriedAgain)
{
    for (int which : {0, 1}) {
        SCOPED_TRACE(which == 0 ? "scNetActivate refused" : "post refused");
        Net sim(50, 50, 0, 600000, 1);
        (which == 0 ? sim.opt.activateFails : sim.opt.postFails) = true;
        sim.RunUntil(60000);
        EXPECT_FALSE(sim.Direct());
        EXPECT_EQ(CDirectAttempts::STATE_IDLE, sim.nodes[0].policy.GetState());
        EXPECT_GT(sim.nodes[0].policy.WaitMs(), PEER_P2P_RETRY_FIRST_MS) << "each refusal waits its back-off";
        EXPECT_EQ(0, sim.PlacesHeld(0));
        (which == 0 ? sim.opt.activateFails : sim.opt.postFails) = false;
        EXPECT_GE(sim.TimeToDirect(PEER_P2P_RETRY_MAX_MS + 30000), 0);
    }
}
