// The attempt loop of two computers, and of hostile members, on a hand-set
// clock. Every decision of a side (start, join, drop, the post and its
// ticket, busy, a failed send or post, a close, an end and which attempt it
// was) is made by CDirectAttempts, every set-up place is taken, held, given
// way and freed by CAttemptPlaces (with the budget of joins' key pairs), and
// which message of the peer's is a step is CAttemptLease's: the code the peer
// object and the direct tunnel run. Only the rest of a computer (the main
// thread's key pair, the relay's delay and retransmissions, the
// negotiation's relayed legs, the direct path and its end in an outage, the
// hostile members' words) is modelled here. Outages of any length, 0-5 s
// each way, loss, restarts, signing out and in, a reassigned address,
// refused sends, and 8 to 32 members of each hostile kind, asking us for
// set-ups or making us send them frames (150 of them too): the pair goes
// direct within one capped back-off of the path working, or within 30 s of
// its first frame beside the members (120 s beside 150 that make us send
// them frames), and what the members can make us spend is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DirectAttempts.h"
#include "TunnelControl.h"

namespace {

constexpr int64_t kKeyPairMs = 300;         // a key pair and a device on the main thread
constexpr int64_t kPostMs = 1;              // message 1124 reaching the main thread
constexpr int64_t kFramePeriodMs = 1000;    // each side sends the other a frame this often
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
// A member that connects a bridge sends a switch-channel type this often.
constexpr int64_t kSwitchTypeEveryMs = 9000;
// A cycling member signs out this long after its scNetActivate.
constexpr int64_t kSignOutAfterMs = 100;

const GUID kMemberX = {0x1111, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const GUID kMemberY = {0x2222, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};

enum Msg { ACTIVATE, ANSWER, LEG };

// What a hostile member does beside asking (scNetActivate) once a second.
enum Hostile {
    NEVER_ANSWERS,  // nothing more
    ANSWERS_AND_SIP, // answers our scNetActivate and sends one KSIP text
    BRIDGE_SWITCHES, // that, connects a bridge, and sends a switch-channel type every 9 s, never keying
    CYCLES,          // signs in, asks and signs out, over and over
};
const char* const kHostileNames[] = {"never answers", "answer + KSIP", "bridge + switch types", "cycles"};

struct Tunnel {
    int id = 0;       // 0: none
    uint32_t ticket = 0;
    int64_t madeMs = 0;
    int64_t activatedMs = 0;
    bool answered = false;
    int64_t answerTookMs = 0;
    bool connected = false;
    bool moved = false; // a step renewed its lease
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
    bool hostile = false;
    bool asks = true;        // a hostile member sends scNetActivate once a second
    Hostile kind = NEVER_ANSWERS;
    Tunnel tunnel;
    bool holding = false;    // its tunnel holds a place
    GUID member = GUID_NULL; // the member the other side's server named for it
    int attempts = 0;        // tunnels made (key pairs)
    std::vector<int64_t> keyPairsAt;
    std::vector<int64_t> joinsAt; // joins decided (each a post of message 1124)
    int64_t longestStill = 0; // the longest a tunnel held its place without a first step
    int64_t longestHold = 0;  // the longest a tunnel held its place
    int64_t heldMs = 0;       // place time in all
};

struct SimOptions {
    bool activateFails = false; // every scNetActivate refused (the control queue full)
    bool postFails = false;     // every post of message 1124 refused
    int64_t mainThreadMs = kPostMs; // message 1124 reaching the main thread
};

class Net {
public:
    // Two computers a (0) and b (1), one node each for the other, the
    // hostile members of a, of one kind, and `honest` more computers (2, 3,
    // ...) that each pair with a as b does: a's node for one at
    // HonestNode(j), the other's for a right after it. Every computer but a
    // sends at b's delay.
    Net(int64_t delayAB, int64_t delayBA, double loss, int64_t setUpIntervalMs, unsigned seed, int hostile = 0,
        Hostile kind = NEVER_ANSWERS, int honest = 0)
        : joinKeyPairsAt(2 + honest), m_rng(seed), m_loss(loss), m_interval(setUpIntervalMs), m_hostile(hostile),
          m_places(2 + honest)
    {
        m_delay[0] = delayAB;
        m_delay[1] = delayBA;
        nodes.resize(2 + hostile + 2 * honest);
        nodes[0].computer = 0;
        nodes[0].counterpart = 1;
        nodes[1].computer = 1;
        nodes[1].counterpart = 0;
        for (Node& n : nodes) n.policy.Start(true);
        for (int h = 0; h < hostile; h++) {
            Node& n = nodes[2 + h];
            n.computer = 0;
            n.hostile = true;
            n.kind = kind;
            n.member = kMemberX;
            n.ownAttempts = false; // a has no frames for them
            int i = 2 + h;
            At(Uniform(0, 999), [this, i] { HostileAsks(i); });
        }
        for (int j = 0; j < honest; j++) {
            int mine = HonestNode(j), theirs = mine + 1;
            nodes[mine].computer = 0;
            nodes[mine].counterpart = theirs;
            nodes[theirs].computer = 2 + j;
            nodes[theirs].counterpart = mine;
            for (int n : {mine, theirs}) At(Uniform(0, 999), [this, n] { Frame(n); });
        }
        for (int s = 0; s < 2; s++) At(s * 500, [this, s] { Frame(s); });
    }
    // a's node for the honest computer j.
    int HonestNode(int j) const { return 2 + m_hostile + 2 * j; }
    // The hostile members ping a once a second from now (each at its own
    // phase), so that a answers them: frames of a's own to them, which
    // start a's attempts (asks: they send scNetActivate besides).
    void HostilePing(bool asks)
    {
        for (int h = 0; h < m_hostile; h++) {
            int n = 2 + h;
            nodes[n].ownAttempts = true;
            nodes[n].asks = asks;
            At(now + Uniform(0, 999), [this, n] { Frame(n); });
        }
    }

    std::vector<Node> nodes;
    SimOptions opt;
    bool pathWorks = true;
    int64_t connectMs = 0; // how long the bridges take to connect on a working path
    int64_t now = 0;
    int strayMakes = 0; // tunnels made for a post the making object never sent
    std::vector<std::vector<int64_t>> joinKeyPairsAt; // key pairs of joins, per computer
    std::vector<int64_t> budgetKeyPairsAt; // a's key pairs drawn on the budget (joins, members on record)

    bool Direct() const { return PairDirect(0); }
    // Node n and its counterpart both switched.
    bool PairDirect(int n) const { return nodes[n].tunnel.switched && nodes[nodes[n].counterpart].tunnel.switched; }
    int PlacesHeld(int computer) const { return static_cast<int>(m_places[computer].Held()); }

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
    // A's peer object for node n closes (the member signed out) as the peer
    // object closes: its policy told first (an attempt being made ends
    // there), then its tunnel closed, which reports its end. The next
    // message makes a new object, which resumes what the manager kept.
    void CloseAndRemake(int n, const GUID& member)
    {
        Node& me = nodes[n];
        const int held = me.tunnel.id;
        me.policy.OnClose(now, held != 0);
        if (held) End(n, held);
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
    static int MostInAMinute(const std::vector<int64_t>& v)
    {
        int most = 0;
        for (size_t i = 0; i < v.size(); i++) {
            int k = 0;
            for (size_t j = i; j < v.size() && v[j] < v[i] + 60000; j++) k++;
            most = std::max(most, k);
        }
        return most;
    }
    int MostKeyPairsInAMinute(int n) const { return MostInAMinute(nodes[n].keyPairsAt); }
    int MostJoinsInAMinute(int n) const { return MostInAMinute(nodes[n].joinsAt); }
    int MostJoinKeyPairsInAMinute(int computer) const { return MostInAMinute(joinKeyPairsAt[computer]); }

private:
    int64_t Uniform(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(m_rng); }
    void At(int64_t t, std::function<void()> fn) { m_events.emplace(std::make_pair(t, m_seq++), std::move(fn)); }
    CAttemptPlaces& PlacesOf(int n) { return m_places[nodes[n].computer]; }
    int64_t DelayFrom(int computer) const { return m_delay[computer == 0 ? 0 : 1]; }
    int NodeOf(const void* owner) const { return static_cast<int>(static_cast<const Node*>(owner) - nodes.data()); }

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
    // lossy link, TCP's retransmissions (1 s, doubled). A hostile member
    // reads only our scNetActivate, and acts by its kind.
    void Relay(int n, Msg msg, int leg = 0)
    {
        int to = nodes[n].counterpart;
        if (to < 0) {
            if (msg == ACTIVATE) HostileAnswers(n);
            return;
        }
        int64_t delay = DelayFrom(nodes[n].computer);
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
        if (nodes[n].asks) Receive(n, ACTIVATE, 0); // its scNetActivate, as the relay hands it to a
        // A cycling member signs out right after, and in again.
        if (nodes[n].kind == CYCLES) At(now + kSignOutAfterMs, [this, n] { CloseAndRemake(n, nodes[n].member); });
        At(now + 1000, [this, n] { HostileAsks(n); });
    }

    // Our join's scNetActivate reached a hostile member: its answer and one
    // KSIP text a round trip later; a bridge of ours connected to it a
    // second later, and from then a switch-channel type every 9 s.
    void HostileAnswers(int n)
    {
        const Hostile kind = nodes[n].kind;
        if (kind != ANSWERS_AND_SIP && kind != BRIDGE_SWITCHES) return;
        const int id = nodes[n].tunnel.id;
        const int64_t rtt = 2 * m_delay[0];
        At(now + rtt, [this, n] { Receive(n, ANSWER, 0); });
        At(now + rtt + 50, [this, n, id] {
            if (nodes[n].tunnel.id == id) Step(n, ATTEMPT_STEP_SIP);
        });
        if (kind != BRIDGE_SWITCHES) return;
        At(now + rtt + 1000, [this, n, id] {
            if (nodes[n].tunnel.id != id) return;
            nodes[n].tunnel.connected = true;
            Step(n, ATTEMPT_STEP_CONNECTED);
            HostileSwitchType(n, id, SC_NET_CONNECT_REQ);
        });
    }
    void HostileSwitchType(int n, int id, DWORD type)
    {
        Tunnel& t = nodes[n].tunnel;
        if (t.id != id) return;
        Step(n, CAttemptLease::StepOfSwitchChannel(type, t.connected));
        At(now + kSwitchTypeEveryMs, [this, n, id, type] { HostileSwitchType(n, id, (type + 1) % (SC_NET_ERROR + 1)); });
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
    // by (found by address: the current object) with its ticket, and the
    // tunnel takes its place as CTunnelP2P::Create does.
    void Make(int n, uint32_t ticket, int postedBy)
    {
        Node& me = nodes[n];
        uint32_t making;
        bool joined;
        if (!me.up || !me.policy.OnMake(ticket, &making, &joined)) return;
        if (me.object != postedBy || !me.posted.count(making)) strayMakes++;
        CAttemptPlaces& places = PlacesOf(n);
        const DWORD rank = me.policy.Rank();
        CAttemptPlaces::Taken taken = places.Take(now, &me, rank, me.policy.AnswerWaitMs());
        if (!taken.taken) {
            EndLosers(taken);
            me.policy.OnBusy(now, making, places.NextPlaceMs(now, rank));
            return;
        }
        me.attempts++;
        me.keyPairsAt.push_back(now);
        if (joined) joinKeyPairsAt[me.computer].push_back(now);
        if (me.computer == 0 && DrawsOnKeyPairs(rank)) budgetKeyPairsAt.push_back(now);
        me.tunnel = Tunnel();
        me.tunnel.id = ++m_ids;
        me.tunnel.ticket = making;
        me.tunnel.madeMs = now;
        me.holding = true;
        // The tunnels that lost their places end (E_P2P_SETUP_TIMEOUT).
        EndLosers(taken);
        int id = me.tunnel.id;
        int object = me.object;
        At(now + kKeyPairMs, [this, n, id, object] { Activate(n, id, object); });
    }

    void EndLosers(const CAttemptPlaces::Taken& taken)
    {
        for (LONG i = 0; i < taken.endedCount; i++) {
            int p = NodeOf(taken.ended[i]);
            End(p, nodes[p].tunnel.id);
        }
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

    // The tunnel's answer timer: its lease as the places hold it.
    void ArmLease(int n, int id)
    {
        const CAttemptLease* lease = PlacesOf(n).LeaseOf(&nodes[n]);
        if (!lease || lease->DueMs() == 0) return;
        At(lease->DueMs(), [this, n, id] {
            const CAttemptLease* l = PlacesOf(n).LeaseOf(&nodes[n]);
            if (nodes[n].tunnel.id != id || !l) return;
            if (l->Overdue(now))
                End(n, id);
            else
                ArmLease(n, id); // renewed meanwhile
        });
    }

    // A first step of node n's set-up, as the tunnel reports it to the places.
    void Step(int n, DWORD step)
    {
        if (nodes[n].tunnel.id && PlacesOf(n).OnStep(&nodes[n], now, step)) nodes[n].tunnel.moved = true;
    }

    // A member that never goes on makes no progress whatever its lease saw.
    void FreePlace(int n)
    {
        Node& me = nodes[n];
        if (me.holding) {
            int64_t held = now - me.tunnel.madeMs;
            me.heldMs += held;
            me.longestHold = std::max(me.longestHold, held);
            if (!me.tunnel.moved || me.hostile) me.longestStill = std::max(me.longestStill, held);
            me.holding = false;
        }
        PlacesOf(n).Free(&me); // nothing when it gave its place over
    }

    void End(int n, int id)
    {
        Node& me = nodes[n];
        if (me.tunnel.id != id) return;
        FreePlace(n);
        CDirectAttempts::End e;
        e.answered = me.tunnel.answered;
        e.answerTookMs = me.tunnel.answerTookMs;
        e.stepped = me.tunnel.moved;
        e.madeAtMs = me.tunnel.madeMs;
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
                Step(n, CAttemptLease::StepOfSwitchChannel(SC_NET_ACTIVATE, t.connected));
                Relay(n, ANSWER);
            } else if (msg == ANSWER && !t.answered && t.activatedMs) {
                t.answered = true;
                t.answerTookMs = std::max<int64_t>(now - t.activatedMs, 1);
                Step(n, CAttemptLease::StepOfSwitchChannel(SC_NET_ACTIVATE_ANSWER, t.connected));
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
        if (me.policy.OnPeerSetUp(now, true, msg == ANSWER, &ticket) == CDirectAttempts::JOIN) {
            me.joinsAt.push_back(now);
            Post(n, ticket);
        }
    }

    // Leg k of the negotiation reached node n: a first step for it; the next
    // leg goes back. The legs need the direct path from the third on (the
    // devices connect); on a dead path the devices give up instead.
    void Negotiate(int n, int k)
    {
        Tunnel& t = nodes[n].tunnel;
        if (nodes[n].counterpart < 0) return; // a hostile member's answer: it goes no further than its kind
        if (k > 0) Step(n, ATTEMPT_STEP_SIP << (k - 1));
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
            At(now + DelayFrom(nodes[n].computer), [this, o, theirs] {
                if (nodes[o].tunnel.id == theirs) Step(o, ATTEMPT_STEP_SIP);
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
    int m_hostile;
    std::vector<CAttemptPlaces> m_places; // per computer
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

namespace {

// The longest a join of a member of this kind may hold its place: its answer
// wait when it never moves; the time honest bridges get to connect when it
// fakes an answer and one KSIP text; and when it connects a bridge, one
// answer wait past the last switch-channel type that is new (each renews the
// lease once).
int64_t LongestHold(Hostile kind)
{
    switch (kind) {
    case ANSWERS_AND_SIP:
        return TUNNEL_ANSWER_WAIT_MS + TUNNEL_CONNECT_WAIT_MS;
    case BRIDGE_SWITCHES:
        return 2000 + (SC_NET_ERROR + 1) * kSwitchTypeEveryMs + TUNNEL_ANSWER_WAIT_MS;
    default:
        return TUNNEL_ANSWER_WAIT_MS;
    }
}

} // namespace

// 8, 16 and 32 members of a ask a for a direct tunnel once a second and go no
// further than their kind: they never answer ours; they answer it and send
// one KSIP text; they also connect a bridge and send a switch-channel type
// every 9 s, never keying; or they sign in, ask and sign out, over and over.
// Whether b starts with them or minutes later, the honest pair a and b is
// direct within 30 s of b's first frame: a's own attempt takes a place from
// any join, and a member with an unswitched end on record gives its place to
// any attempt without one. No join holds its place past what its kind's steps
// buy; each member costs a at most 4 key pairs in any minute and 1 a minute
// once paced; and all of them together at most the budget of joins' key
// pairs in any minute.
TEST(DirectAttemptsSim, HostileMembersOfEveryKindDoNotKeepAPairFromGoingDirect)
{
    for (Hostile kind : {NEVER_ANSWERS, ANSWERS_AND_SIP, BRIDGE_SWITCHES, CYCLES}) {
        for (int hostile : {8, 16, 32}) {
            for (int64_t bStarts : {int64_t(0), int64_t(5000), int64_t(120000), int64_t(600000)}) {
                int64_t worst = 0, hold = 0;
                double share = 0, places = 0, joinsPerMinute = 0;
                int keyPairs = 0, joinKeyPairs = 0;
                for (unsigned seed = 1; seed <= 3; seed++) {
                    SCOPED_TRACE(::testing::Message() << kHostileNames[kind] << ", " << hostile << " members, b from "
                                                      << bStarts << " ms, seed " << seed);
                    Net sim(50, 50, 0, 600000, seed, hostile, kind);
                    sim.nodes[1].up = false; // b signs in later
                    sim.nodes[0].ownAttempts = false;
                    sim.RunUntil(bStarts);
                    sim.nodes[1].up = true;
                    sim.nodes[0].ownAttempts = true; // b's frames come, and a answers them
                    int64_t took = sim.TimeToDirect(30000);
                    ASSERT_GE(took, 0) << "not direct within 30 s of b's first frame";
                    worst = std::max(worst, took);
                    sim.RunUntil(sim.now + 600000);
                    EXPECT_TRUE(sim.Direct());
                    double all = 0;
                    for (size_t n = 2; n < sim.nodes.size(); n++) {
                        const Node& m = sim.nodes[n];
                        EXPECT_LE(m.longestHold, LongestHold(kind)) << "member " << n;
                        EXPECT_LE(sim.MostKeyPairsInAMinute(static_cast<int>(n)), 4) << "member " << n;
                        EXPECT_LE(sim.KeyPairsInLastMinute(static_cast<int>(n)), 1) << "member " << n << ", paced";
                        hold = std::max(hold, m.longestHold);
                        share = std::max(share, double(m.heldMs) / sim.now);
                        all += double(m.heldMs) / sim.now;
                        keyPairs = std::max(keyPairs, sim.MostKeyPairsInAMinute(static_cast<int>(n)));
                    }
                    places = std::max(places, all);
                    joinKeyPairs = std::max(joinKeyPairs, sim.MostJoinKeyPairsInAMinute(0));
                    joinsPerMinute = std::max(joinsPerMinute, sim.joinKeyPairsAt[0].size() * 60000.0 / sim.now);
                    EXPECT_LE(sim.MostJoinKeyPairsInAMinute(0), static_cast<int>(TUNNEL_JOIN_KEY_PAIRS_PER_MINUTE));
                    EXPECT_EQ(0, sim.strayMakes);
                }
                std::printf("[ figures  ] %-21s N=%2d b@%3llds: direct %5.1f s | a member: longest hold %5.1f s, "
                            "%4.1f%% of the time, <=%d kp/min | all: %4.2f places, joins' kp <=%2d/min, %4.1f/min\n",
                            kHostileNames[kind], hostile, static_cast<long long>(bStarts / 1000), worst / 1000.0,
                            hold / 1000.0, 100 * share, keyPairs, places, joinKeyPairs, joinsPerMinute);
            }
        }
    }
}

namespace {

// What a's attempts for `hostile` members that make it send them frames
// cost, and how soon the pair goes direct beside them.
struct PingingRun {
    int64_t took = -1;      // b's first frame to direct; -1 never within the limit
    int mostKeyPairs = 0;   // a's key pairs for all members in any minute
    int mostBudget = 0;     // of them, drawn on the budget in any minute
    int mostMember = 0;     // one member's in any minute
    int paced = 0;          // one member's in the last minute
};

// The key pairs a's attempts for members may make in any minute: the budget,
// and the first attempt of each member without a record, which holds a place
// until it stands still (or is on record).
constexpr int kMostKeyPairsForMembers =
    static_cast<int>(TUNNEL_JOIN_KEY_PAIRS_PER_MINUTE + TUNNEL_P2P_MAX_ATTEMPTS * 60000 / TUNNEL_STILL_MS);

PingingRun RunPinging(Hostile kind, int hostile, bool asks, int64_t bStarts, unsigned seed, int64_t limitMs)
{
    PingingRun r;
    Net sim(50, 50, 0, 600000, seed, hostile, kind);
    sim.HostilePing(asks);
    sim.nodes[1].up = false;
    sim.nodes[0].ownAttempts = false;
    sim.RunUntil(bStarts);
    sim.nodes[1].up = true;
    sim.nodes[0].ownAttempts = true;
    r.took = sim.TimeToDirect(limitMs);
    if (r.took < 0) return r;
    sim.RunUntil(sim.now + 600000);
    EXPECT_TRUE(sim.Direct());
    std::vector<int64_t> all;
    for (int n = 2; n < 2 + hostile; n++) {
        all.insert(all.end(), sim.nodes[n].keyPairsAt.begin(), sim.nodes[n].keyPairsAt.end());
        r.mostMember = std::max(r.mostMember, sim.MostKeyPairsInAMinute(n));
        r.paced = std::max(r.paced, sim.KeyPairsInLastMinute(n));
    }
    std::sort(all.begin(), all.end());
    r.mostKeyPairs = Net::MostInAMinute(all);
    r.mostBudget = Net::MostInAMinute(sim.budgetKeyPairsAt);
    EXPECT_EQ(0, sim.strayMakes);
    return r;
}

} // namespace

// Members that make a send them frames (they ping a once a second and a
// answers), so that a's own frames start its attempts for them, of every
// kind, asking for joins besides or not. A place goes by proof whoever
// asked: an attempt of a's own that ends unswitched after the member took a
// step, or that stood unanswered, is on the member's record as a join's end
// is, and a set-up that stands still gives its place to one ranked as well.
// The honest pair is direct within 30 s of b's first frame; a's key pairs
// for members on record come from the budget, and the first one of each
// member is bounded by the places.
TEST(DirectAttemptsSim, MembersThatMakeUsSendThemFramesDoNotKeepAPairFromGoingDirect)
{
    for (Hostile kind : {NEVER_ANSWERS, ANSWERS_AND_SIP, BRIDGE_SWITCHES}) {
        for (int hostile : {8, 32}) {
            for (bool asks : {false, true}) {
                int64_t worst = 0;
                PingingRun most;
                for (int64_t bStarts : {int64_t(0), int64_t(5000), int64_t(120000)}) {
                    for (unsigned seed = 1; seed <= 3; seed++) {
                        SCOPED_TRACE(::testing::Message() << kHostileNames[kind] << ", " << hostile << " members"
                                                          << (asks ? " asking" : "") << ", b from " << bStarts
                                                          << " ms, seed " << seed);
                        PingingRun r = RunPinging(kind, hostile, asks, bStarts, seed, 30000);
                        ASSERT_GE(r.took, 0) << "not direct within 30 s of b's first frame";
                        worst = std::max(worst, r.took);
                        EXPECT_LE(r.mostBudget, static_cast<int>(TUNNEL_JOIN_KEY_PAIRS_PER_MINUTE));
                        EXPECT_LE(r.mostMember, 4);
                        // Paced: our own attempts on the longest wait, and
                        // its joins one a minute.
                        EXPECT_LE(r.paced, asks ? 2 : 1) << "a member's attempts paced";
                        EXPECT_LE(r.mostKeyPairs, kMostKeyPairsForMembers);
                        most.mostKeyPairs = std::max(most.mostKeyPairs, r.mostKeyPairs);
                        most.mostBudget = std::max(most.mostBudget, r.mostBudget);
                        most.mostMember = std::max(most.mostMember, r.mostMember);
                    }
                }
                std::printf("[ figures  ] pinging, %-21s N=%2d%s: direct <=%5.1f s after b's first frame | a's key "
                            "pairs for them <=%2d/min (budget's <=%2d), a member's <=%d/min\n",
                            kHostileNames[kind], hostile, asks ? ", asking" : "        ", worst / 1000.0,
                            most.mostKeyPairs, most.mostBudget, most.mostMember);
            }
        }
    }
}

// 150 such members, of every kind, asking or not: the pair is direct within
// 120 s of b's first frame, the key pairs drawn on the budget stay within it.
TEST(DirectAttemptsSim, ManyMembersThatMakeUsSendThemFrames)
{
    for (Hostile kind : {NEVER_ANSWERS, ANSWERS_AND_SIP, BRIDGE_SWITCHES}) {
        for (bool asks : {false, true}) {
            int64_t worst = 0;
            PingingRun most;
            for (unsigned seed = 1; seed <= 3; seed++) {
                SCOPED_TRACE(::testing::Message() << kHostileNames[kind] << (asks ? ", asking" : "") << ", seed "
                                                  << seed);
                PingingRun r = RunPinging(kind, 150, asks, 5000, seed, 120000);
                ASSERT_GE(r.took, 0) << "not direct within 120 s of b's first frame";
                worst = std::max(worst, r.took);
                EXPECT_LE(r.mostBudget, static_cast<int>(TUNNEL_JOIN_KEY_PAIRS_PER_MINUTE));
                EXPECT_LE(r.mostKeyPairs, kMostKeyPairsForMembers);
                most.mostKeyPairs = std::max(most.mostKeyPairs, r.mostKeyPairs);
                most.mostBudget = std::max(most.mostBudget, r.mostBudget);
            }
            std::printf("[ figures  ] 150 pinging members, %-21s%s: direct <=%5.1f s after b's first frame; a's key "
                        "pairs for them <=%3d/min (budget's <=%2d)\n",
                        kHostileNames[kind], asks ? ", asking" : "        ", worst / 1000.0, most.mostKeyPairs,
                        most.mostBudget);
        }
    }
}

// Many members at once (150, each asking once a second, or signing in,
// asking and out once a second): whatever their number, the key pairs of
// their joins stay within the process's budget in every minute, and the
// honest pair, whose own attempt never waits for that budget, is direct
// within 30 s of b's first frame.
TEST(DirectAttemptsSim, ManyMembersSpendNoMoreThanTheJoinBudget)
{
    for (Hostile kind : {NEVER_ANSWERS, CYCLES}) {
        SCOPED_TRACE(kHostileNames[kind]);
        Net sim(50, 50, 0, 600000, 1, 150, kind);
        sim.nodes[1].up = false;
        sim.nodes[0].ownAttempts = false;
        sim.RunUntil(5000);
        sim.nodes[1].up = true;
        sim.nodes[0].ownAttempts = true;
        int64_t took = sim.TimeToDirect(30000);
        ASSERT_GE(took, 0) << "not direct within 30 s of b's first frame";
        sim.RunUntil(sim.now + 600000);
        const int most = sim.MostJoinKeyPairsInAMinute(0);
        EXPECT_LE(most, static_cast<int>(TUNNEL_JOIN_KEY_PAIRS_PER_MINUTE));
        std::printf("[ figures  ] 150 members, %s: direct %.1f s after b's first frame; joins' key pairs at most %d "
                    "in a minute, %.1f a minute in all\n",
                    kHostileNames[kind], took / 1000.0, most, sim.joinKeyPairsAt[0].size() * 60000.0 / sim.now);
    }
}

// Many honest computers going direct with a at once (a large network coming
// up, or a after a restart): a's places and its budget of joins' key pairs
// are met by honest set-ups, not only by hostile ones. When a has frames for
// them too (its own attempts, which never wait for the budget) 100 pairs are
// direct within two minutes. When only they send, every set-up is a join on
// a's side: a refused one is paced, and the other computer's attempt, never
// answered, doubles its wait; their waits run alike, so they come back
// together and find the same 8 places. Up to 48 such computers are direct
// within one longest wait.
TEST(DirectAttemptsSim, ManyHonestPeersAtOnceAllGoDirect)
{
    const struct {
        bool aSends;
        int honest;
        int64_t limitMs;
    } cases[] = {
        {true, 16, 120000},
        {true, 48, 120000},
        {true, 100, 120000},
        {false, 16, PEER_P2P_RETRY_MAX_MS},
        {false, 48, PEER_P2P_RETRY_MAX_MS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.honest << " computers, a " << (c.aSends ? "sends too" : "only answers"));
        Net sim(50, 50, 0, 600000, 1, 0, NEVER_ANSWERS, c.honest);
        for (int j = 0; j < c.honest; j++) sim.nodes[sim.HonestNode(j)].ownAttempts = c.aSends;
        auto all = [&] {
            for (int j = 0; j < c.honest; j++)
                if (!sim.PairDirect(sim.HonestNode(j))) return false;
            return true;
        };
        sim.RunUntil(c.limitMs, all);
        ASSERT_TRUE(all()) << "not every pair direct within " << c.limitMs / 1000 << " s";
        const int64_t took = sim.now;
        EXPECT_LE(sim.MostJoinKeyPairsInAMinute(0), static_cast<int>(TUNNEL_JOIN_KEY_PAIRS_PER_MINUTE));
        EXPECT_EQ(0, sim.strayMakes);
        std::printf("[ figures  ] %3d honest computers, a %-12s: all direct after %5.1f s; a's joins' key pairs at "
                    "most %d in a minute\n",
                    c.honest, c.aSends ? "sends too" : "only answers", took / 1000.0, sim.MostJoinKeyPairsInAMinute(0));
    }
}

// One member signing in, asking and signing out once a second while our main
// thread is slow: each close ends the join posted before it (its post then
// lands on no later peer object and makes nothing), the next peer object
// resumes the join pacing the manager kept, so the member is joined no more
// often than one that stays signed in.
TEST(DirectAttemptsSim, AMemberSigningOutAndInIsPacedAsOneThatStays)
{
    Net sim(50, 50, 0, 600000, 1, 1, CYCLES);
    sim.opt.mainThreadMs = 700;
    sim.nodes[1].up = false;
    sim.nodes[0].ownAttempts = false;
    sim.RunUntil(600000);
    // Each join ends at its close: at 0, 5, 15, 35, 75 s and then one a minute.
    EXPECT_LE(sim.MostJoinsInAMinute(2), 4);
    EXPECT_LE(sim.MostKeyPairsInAMinute(2), 4);
    EXPECT_EQ(0, sim.strayMakes) << "a post landed on a later peer object";
    std::printf("[ figures  ] a member signing in, asking and out once a second, main thread 700 ms behind: %d "
                "joins in 10 minutes, at most %d in a minute\n",
                static_cast<int>(sim.nodes[2].joinsAt.size()), sim.MostJoinsInAMinute(2));
}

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

// A refused scNetActivate (the control queue full, the link not up) or a
// refused post is an attempt that ended: the next frame after the wait tries
// again, and once sends go through the pair is direct. No lasting flag.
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
