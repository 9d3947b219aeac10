// CDirectAttempts: every decision of one peer object's direct attempts, as a
// state and its transitions; the peer object only carries them out (posts
// message 1124, makes and activates the tunnel, drops a message). Pure policy
// on the peer manager's clock (times are handed in): the peer object holds
// one and calls it under its peer lock; the simulation of two computers and
// their hostile members drives the same code on a hand-set clock.
// CAttemptLease is how long one attempt may hold its set-up place;
// CAttemptPlaces the places of the process: who holds, who may take, who
// gives way (and so who is first when one frees), and the budget of joins'
// key pairs. The direct tunnels and the simulation call the same code.
//
// States (one attempt at a time per peer object):
//   Off      P2P is off: no attempt, no join, for the object's life.
//   NoMore   the peer sends without encryption while we encrypt: no attempt,
//            no join (every attempt would fail the same way).
//   Idle     no attempt. Our IPv4 frame starts one once our wait has passed
//            (OnOwnFrame); the peer's scNetActivate or late
//            scNetActivateAnswer joins one once the member's join pacing has
//            passed (OnPeerSetUp).
//   Making   an attempt was decided and posted (message 1124, with its
//            ticket) or is being made (key pair, device) on the main thread.
//            The peer's set-up messages are dropped: our scNetActivate is on
//            its way and the peer's tunnel answers it.
//   Running  the tunnel exists and sent its scNetActivate; its end (OnEnded)
//            counts only when it carries this attempt's ticket.
//
// Transitions and what the peer object does for each:
//   Idle --frame, wait passed--> Making (post 1124 with the ticket)
//   Idle --peer's set-up, join pacing passed--> Making (post, joined)
//   Making --post failed--> Idle, an end: the wait doubles (OnPostFailed)
//   Making --1124 with another ticket--> nothing: the post was for an attempt
//            (or a peer object) that is gone (OnMake false)
//   Making --no place or, for a join, no key pair (E_P2P_BUSY)--> Idle
//            (OnBusy): our own again no later than a place may be free, the
//            wait not doubled; a join paced as an end
//   Making --the peer object closes--> Idle, an end: its post makes nothing
//            (OnClose)
//   Making --Create or Activate failed (control queue full, link down)-->
//            Idle, an end: the wait doubles and the next frame tries again
//            (OnMakeFailed); nothing stays set
//   Making --scNetActivate sent--> Running (OnStarted)
//   Running --its tunnel ended--> Idle, an end (OnEnded); an end of another
//            tunnel (an orphan) changes nothing
//   Running --switched--> Running, the waits back at the first (OnSwitched)
//   any --the peer unencrypted--> NoMore
//
// The loop, as both computers run it (A and B, each a peer object for the
// other): A's frame starts an attempt; its scNetActivate reaches B relayed.
// B with an attempt answers (scNetActivateAnswer) and both negotiate (KSIP,
// votes, the switch, the key exchange) within the set-up interval
// (TunnelP2PTimerInterval). B without one joins: its attempt's scNetActivate
// reaches A's tunnel, which answers. Both with attempts (crossing): each
// answers the other's. Every end but a switch starts the wait: first
// PEER_P2P_RETRY_FIRST_MS, doubled after each end up to
// PEER_P2P_RETRY_MAX_MS; a switch brings it back to the first.
//
// Progress and places. An attempt holds one of TUNNEL_P2P_MAX_ATTEMPTS
// places (process-wide, CAttemptPlaces) from its making to its switch or end,
// but only while its set-up moves: the lease (CAttemptLease) runs out one
// answer wait after the attempt began, and is renewed once, by the answer
// wait, by each first step the peer cannot take without us: its answer to
// our scNetActivate, its engine's first KSIP text (by TUNNEL_CONNECT_WAIT_MS:
// the bridges' connect time-out), the device connected, and once connected
// each kind of switch-channel message of the peer's, the peer socket made,
// each state of the key exchange. The peer's own scNetActivate renews
// nothing: one cheap message, repeated, never holds a place. An attempt whose
// lease ran out ends (E_P2P_SETUP_TIMEOUT) at its own timer, or sooner when
// another attempt needs its place.
//
// Proof. Only a completed set-up (the key exchange done and the switch made)
// proves anything of a member: every step before it (an answer, KSIP text, a
// connected bridge, switch-channel messages) a member can take without ever
// keying; and our own frame proves nothing either, as any member can make us
// send it frames (it pings us and we answer). So a place goes by proof
// whoever asked, and a switch alone clears the member's record and its join
// pacing. Every other end of a joined attempt, whatever steps it took, is an
// unswitched end on the member's record; so is every other end of an attempt
// of our own frame once the member had its chance: it took a first step, or
// let the attempt stand unanswered TUNNEL_STILL_MS (an end sooner, before any
// step, was not its doing: a better-ranked attempt took the place, or our own
// link refused). A joined end also paces the member's next join: not before
// PEER_P2P_JOIN_FIRST_MS after the end, doubled after each up to
// PEER_P2P_JOIN_MAX_MS (shorter than the longest retry wait, so after an
// outage the honest side whose wait passes later finds the other's joins
// open again). A join refused for want of a place or of a key pair is paced
// the same way (it is not put on the record: the refusal was not the
// member's doing).
//
// Who holds a place (CAttemptPlaces, one rule for every place). Attempts rank
// by proof alone, whoever asked: an attempt for a member without unswitched
// ends on record before one for a member with them, our own frame's and a
// join alike (AttemptRank, IsRecordRank). When the places are full, a
// newcomer takes the place of a holder whose lease ran out; else of a holder
// ranked below it, whatever steps that one took; else of a holder ranked as
// well that stood still TUNNEL_STILL_MS (no first step of its member's since
// it began or since its last), the one still longest: a set-up that moves
// keeps its place, one that waits on its member gives the next its chance,
// and its end puts the member on record. Otherwise the newcomer is refused
// (E_P2P_BUSY) and asks again no later than a place may be had
// (NextPlaceMs). So members that never complete a set-up, however they make
// us start (asking, or making us send them frames), each fail one set-up of
// at most TUNNEL_STILL_MS past their last step and then rank below every
// member that has not failed us. Besides the places, key pairs are bounded
// process-wide for every attempt but our own for a member without a record
// (DrawsOnKeyPairs: joins, and our own for a member on record):
// TUNNEL_JOIN_KEY_PAIRS_BURST at once, one more each TUNNEL_JOIN_KEY_PAIR_MS,
// TUNNEL_JOIN_KEY_PAIRS_PER_MINUTE in any minute, the last
// TUNNEL_JOIN_KEY_PAIRS_KEPT of them kept for members without a record. Our
// own frame's attempt for a member without a record never waits for that
// budget: hostile members cannot hold an honest one back by spending it.
// The pacing and the wait are kept by the peer manager per address (bounded,
// PEER_BACK_OFFS_MAX) when the peer object goes, and a new peer object for
// the same member resumes them: a member cannot reset them by signing out and
// in. A close ends the attempt being made (OnClose), so a join posted before
// a sign-out counts as well.
//
// The answer wait scales with the relay: TUNNEL_ANSWER_WAIT_MS, or three times
// the relay's round trip last shown by an answer to an attempt of ours (up to
// TUNNEL_ANSWER_WAIT_MAX_MS): the time from the scNetActivate of an attempt
// to the peer's scNetActivateAnswer, whether it came to the running attempt
// or late, after the attempt gave up; or to the scNetActivate of a peer that
// joined an attempt we started, late, which comes within twice the wait (a
// peer with no tunnel answers by joining; one whose start we joined had a
// tunnel, and its scNetActivate is its own). Each lesson replaces the last, so the wait comes back
// down when the relay is fast again. The peer's own later scNetActivate (past
// twice the wait) teaches nothing, and an answer that may belong to an
// earlier attempt still unanswered teaches nothing either.
//
// Timers against each other:
// - A's answer wait against B's reaction: B answers within one relayed round
//   trip R, or joins: then B's scNetActivate comes within R plus its key
//   pair and B's engine's first KSIP text (A's first step) within 2R plus the
//   key pair. The first wait (10 s) covers R up to about 4.5 s; beyond it
//   A's attempt ends, B's late answer teaches A R, and the next waits 3R. A
//   pair converges within two or three relayed exchanges at any round trip
//   up to a third of the longest wait (20 s).
// - The back-offs against each other: they never have to meet. Whichever
//   side's wait passes first starts and the other joins (the join pacing,
//   at most PEER_P2P_JOIN_MAX_MS, is shorter than the longest wait). After
//   the direct path works again the pair is direct within the longer running
//   wait (at most PEER_P2P_RETRY_MAX_MS) plus one set-up.
// - The lease against the set-up interval: the set-up interval bounds the
//   whole set-up; the lease bounds each stretch without progress.
//
// Price of every remote-triggered decision (per member, that is per address
// and the user the server named there; "in all" for every member at once):
// - the peer's scNetActivate or scNetActivateAnswer while Idle: a join, a key
//   pair on the main thread and a place, for as long as its lease runs and
//   no better-ranked attempt asks for the place. Its end (any but a switch)
//   puts it on the record and paces the member's next join. Per hostile kind:
//   - never answers our scNetActivate (asks once a second): each join holds
//     its place one answer wait (10 s; up to 60 s only where the peer answered
//     us slowly before); joins at 0, 15, 35, 65, 115 s, then one every 70 s.
//   - answers, and sends one KSIP text: TUNNEL_CONNECT_WAIT_MS from the text,
//     the time honest bridges get to connect (at most 70 s a join; 60 s when
//     both come at once); joins then at 0, 65, 135, 215, 315 s, then one
//     every 120 s.
//   - connects a bridge (our INVITE hands it the set-up's nonce) and sends a
//     switch-channel type every 9 s, never keying: each of the nine types
//     that are steps renews the lease once by the answer wait, so at most
//     about 100 s a join (83 s at one type every 9 s; the set-up interval
//     bounds the whole); joins then at 0, 88, 181, 284, 407 s, then one
//     every 143 s: a connected bridge is no proof.
//   - signs in, sends scNetActivate and signs out, over and over: its close
//     ends each join at once; joins at 0, 5, 15, 35, 75 s, then one a minute.
//   A join that loses its place to a better-ranked attempt ends then, and is
//   paced from then on. So a member makes at most 4 key pairs in any minute
//   and 1 a minute once paced, however often it asks and whether or not it
//   signs out and in. From its first unswitched end on, its join holds a
//   place only while no attempt of a member without a record asks for it.
//   In all, many members at once: at most TUNNEL_P2P_MAX_ATTEMPTS places and
//   TUNNEL_JOIN_KEY_PAIRS_PER_MINUTE key pairs of the budget in any minute
//   (TUNNEL_JOIN_KEY_PAIRS_BURST at once), whatever their number; an attempt
//   for a member without a record takes a place from any attempt for one
//   with, and from one ranked as well that stood still.
// - a member that makes us send it frames (pings us; we answer): our own
//   frame's attempt, a key pair and a place. Its first, while it has no
//   record, needs no key pair of the budget and holds its place until it
//   stands still TUNNEL_STILL_MS beside another attempt that asks (else for
//   its lease, as a join of its kind); its end puts the member on record
//   (it answered, or let it stand unanswered), and from then on our attempts
//   for it wait our back-off (5 s, doubled up to 300 s), draw on the budget
//   and rank below every member without a record. In all: the first attempts
//   of such members at most TUNNEL_P2P_MAX_ATTEMPTS per TUNNEL_STILL_MS
//   while others ask (96 a minute), one per member; the rest within the
//   budget.
//   A join refused for want of a place or of a key pair costs a post and an
//   object on the main thread, no key pair, and paces the member's next join
//   as an end does. Other refused joins (Making, paced, NoMore) cost a
//   trace-limited line.
// - the peer's scNetActivate while Running: the answer, nothing held longer.
// - a late scNetActivateAnswer: one lesson of the answer wait, bounded to
//   60 s, replaced by the next answered attempt.
//
// The waits belong to the member that earned them: the member is the user
// the server named at the peer's address. Kept waits are resumed only by the
// same member or where none is named yet; when the server names another
// member at the address, everything starts afresh (OnMemberNamed).
#pragma once

#include <cstdint>

#include "Types.h"

// The retry wait after a direct attempt ends: first this long, then twice as
// long after each end up to the longest; a switch brings it back to the first.
constexpr DWORD PEER_P2P_RETRY_FIRST_MS = 5000;
constexpr DWORD PEER_P2P_RETRY_MAX_MS = 300000;
// The join pacing of a member whose joined attempts end before connecting.
constexpr DWORD PEER_P2P_JOIN_FIRST_MS = 5000;
constexpr DWORD PEER_P2P_JOIN_MAX_MS = 60000;
// How long an attempt holds its place without progress: the first wait, and
// the longest a relay's round trip may stretch it to.
constexpr DWORD TUNNEL_ANSWER_WAIT_MS = 10000;
constexpr DWORD TUNNEL_ANSWER_WAIT_MAX_MS = 60000;
// Once the peer's engine negotiates (its first KSIP text), our bridges may
// take their whole connect time-out (50 s, longer on a lossy path) before the
// device connects or fails: the lease runs this long from that step, so an
// honest set-up behind NATs is never cut short while it connects. A member
// that fakes the text holds a place no longer than this per join, and its
// joins are paced as any that end without connecting.
constexpr DWORD TUNNEL_CONNECT_WAIT_MS = 60000;

// First steps of a set-up that renew its lease (once each).
enum : DWORD {
    ATTEMPT_STEP_ANSWER = 1,    // the peer's scNetActivateAnswer to ours
    ATTEMPT_STEP_SIP = 2,       // the peer's engine's first KSIP text
    ATTEMPT_STEP_CONNECTED = 4, // our device has a connected bridge
    ATTEMPT_STEP_SOCKET = 8,    // the peer socket is made
    ATTEMPT_STEP_KEYS = 16,     // the key exchange began (and, shifted by its state, each state of it)
    // Once our device is connected, each switch-channel type of the peer's
    // (shifted by the type): faking these takes a connected bridge.
    ATTEMPT_STEP_SWITCH = 1u << 12,
};

// Set-up places, process-wide: each attempt from its making to its switch or
// end costs a key pair, a P2P device and its signalling, and frames to forged
// sources could otherwise start one per address.
constexpr LONG TUNNEL_P2P_MAX_ATTEMPTS = 8;
// The key pairs of joins, process-wide: at most the burst at once and one
// more each TUNNEL_JOIN_KEY_PAIR_MS, so at most
// TUNNEL_JOIN_KEY_PAIRS_PER_MINUTE in any minute (about 0.6 s of the main
// thread a minute at 13 ms a key pair). Honest joins come a few a minute
// (a member that starts before we have a frame for it); members that only
// ask, sign in and out or fake steps are what the bound is for. The last
// TUNNEL_JOIN_KEY_PAIRS_KEPT of the burst are kept for members without
// unswitched ends on record.
constexpr DWORD TUNNEL_JOIN_KEY_PAIRS_BURST = TUNNEL_P2P_MAX_ATTEMPTS;
constexpr DWORD TUNNEL_JOIN_KEY_PAIR_MS = 1500;
constexpr DWORD TUNNEL_JOIN_KEY_PAIRS_PER_MINUTE = TUNNEL_JOIN_KEY_PAIRS_BURST + 60000 / TUNNEL_JOIN_KEY_PAIR_MS;
constexpr DWORD TUNNEL_JOIN_KEY_PAIRS_KEPT = 2;

// A set-up that stood this long without a first step of its member's gives
// its place to an attempt ranked as well that asks for it; an attempt of ours
// that stood this long unanswered goes on the member's record when it ends.
// An honest member's steps come a relayed round trip apart.
constexpr DWORD TUNNEL_STILL_MS = 5000;

// An attempt asking for a set-up place: a member without unswitched ends on
// record before one with them, whoever asked (our frame or the member's
// scNetActivate); an own attempt and a join of the same record rank alike
// for the places (IsRecordRank) and differ only for the budget of key pairs
// (DrawsOnKeyPairs).
enum AttemptRank : DWORD {
    ATTEMPT_RANK_OWN = 0,
    ATTEMPT_RANK_JOIN = 1,
    ATTEMPT_RANK_OWN_RECORD = 2,
    ATTEMPT_RANK_JOIN_RECORD = 3,
};
inline bool IsRecordRank(DWORD rank) { return (rank & ATTEMPT_RANK_OWN_RECORD) != 0; }
// Every attempt but our own for a member without a record makes its key pair
// from the budget: joins, and our own for a member that failed us.
inline bool DrawsOnKeyPairs(DWORD rank) { return rank != ATTEMPT_RANK_OWN; }

// How long one attempt in set-up may hold its place. Kept by CAttemptPlaces.
class CAttemptLease {
public:
    // The attempt took its place now.
    void Begin(int64_t nowMs, DWORD waitMs);
    // The step a switch-channel message of the peer's of this type is (0:
    // none). Its scNetActivateAnswer answers ours; its own scNetActivate is
    // none, however often it comes; the other types are steps only once our
    // device is connected (connected), each type once.
    static DWORD StepOfSwitchChannel(DWORD type, bool connected);
    // A first step: the lease runs one wait from now. False when this step
    // was seen before (nothing renewed) or the lease is over.
    bool OnStep(int64_t nowMs, DWORD step);
    void End() { m_dueMs = 0; }
    // When the lease runs out; 0 when there is none (switched or ended).
    int64_t DueMs() const { return m_dueMs; }
    bool Overdue(int64_t nowMs) const { return m_dueMs != 0 && nowMs >= m_dueMs; }
    DWORD Steps() const { return m_steps; }
    // The attempt's start or its last first step: it stood still since.
    int64_t MovedMs() const { return m_movedMs; }

private:
    int64_t m_dueMs = 0;
    int64_t m_movedMs = 0;
    DWORD m_waitMs = TUNNEL_ANSWER_WAIT_MS;
    DWORD m_steps = 0;
};

// The set-up places of the process and the budget of joins' key pairs, on the
// peer manager's clock. A holder is known by an opaque pointer (its tunnel)
// and never owned. Guarded by its owner: the tunnels' places lock; the
// simulation's single thread.
class CAttemptPlaces {
public:
    struct Taken {
        bool taken = false;
        bool noKeyPair = false; // refused for the budget of key pairs (DrawsOnKeyPairs)
        // Holders that lost their place: their set-ups end now. The holders
        // whose lease ran out, and the one that gave its place over.
        void* ended[TUNNEL_P2P_MAX_ATTEMPTS] = {};
        LONG endedCount = 0;
    };
    // A place for owner (not holding one), ranked rank, its lease running
    // waitMs; an attempt that DrawsOnKeyPairs also takes a key pair of the
    // budget. When every place is held, the holders whose lease ran out lose
    // theirs (they would end at their own timers); failing those the
    // worst-ranked holder ranked below the newcomer gives its place over,
    // whatever steps it took; failing that the holder ranked as the newcomer
    // that stood still TUNNEL_STILL_MS. Each holds none from then on (ended).
    Taken Take(int64_t nowMs, void* owner, DWORD rank, DWORD waitMs);
    // The owner's place free again; nothing when it holds none (it gave its
    // place over, or never had one).
    void Free(const void* owner);
    // A first step of the owner's set-up (CAttemptLease::OnStep); false when
    // it holds no place.
    bool OnStep(const void* owner, int64_t nowMs, DWORD step);
    // The owner's lease; NULL when it holds no place.
    const CAttemptLease* LeaseOf(const void* owner) const;
    // When a place may be had next by an attempt of this rank: now when one
    // is free, else the earliest time a holder's lease runs out or a holder
    // ranked as it will have stood still TUNNEL_STILL_MS.
    int64_t NextPlaceMs(int64_t nowMs, DWORD rank) const;
    LONG Held() const;
    // The budget of joins' key pairs whole again (a clock set anew: tests).
    void RefillKeyPairs() { m_keyPairsAtMs = 0; }

private:
    struct Place {
        void* owner = nullptr;
        DWORD rank = ATTEMPT_RANK_OWN;
        CAttemptLease lease;
    };
    Place* _Find(const void* owner);
    const Place* _Find(const void* owner) const;
    // The place a newcomer of this rank may take from its holder, or NULL.
    Place* _GivingWay(DWORD rank, int64_t nowMs);
    // Whether an attempt of this rank may make a key pair now; takes it.
    bool _TakeKeyPair(DWORD rank, int64_t nowMs);

    Place m_places[TUNNEL_P2P_MAX_ATTEMPTS];
    int64_t m_keyPairsAtMs = 0; // the budget: when it is whole again (a key pair each TUNNEL_JOIN_KEY_PAIR_MS)
};

class CDirectAttempts {
public:
    enum State { STATE_OFF, STATE_NO_MORE, STATE_IDLE, STATE_MAKING, STATE_RUNNING };
    enum Join { JOIN, DROP_NOT_SET_UP, DROP_OFF, DROP_OURS, DROP_PACED };
    // What an attempt's tunnel saw by its end.
    struct End {
        bool answered = false;    // the peer answered its scNetActivate
        int64_t answerTookMs = 0; // from its scNetActivate to that answer; 0 none
        bool stepped = false;     // the member took a first step of its set-up (its lease renewed)
        int64_t madeAtMs = 0;     // when it took its place; 0 never
    };
    // What the peer manager keeps for the address when the peer object goes.
    struct Kept {
        GUID member = GUID_NULL;
        int64_t retryAtMs = 0;
        DWORD waitMs = PEER_P2P_RETRY_FIRST_MS;
        int64_t joinAtMs = 0;
        DWORD joinWaitMs = PEER_P2P_JOIN_FIRST_MS;
        DWORD unswitchedEnds = 0;
        // Nothing a new peer object would not start with.
        bool IsFresh() const
        {
            return waitMs <= PEER_P2P_RETRY_FIRST_MS && joinWaitMs <= PEER_P2P_JOIN_FIRST_MS && unswitchedEnds == 0;
        }
    };

    // At the peer object's initialisation: attempts on or off for its life.
    void Start(bool p2pOn) { m_state = p2pOn ? STATE_IDLE : STATE_OFF; }

    // Our IPv4 frame for the peer: a ticket (non-zero) to post when an
    // attempt starts now, else 0.
    uint32_t OnOwnFrame(int64_t nowMs);
    // The peer's switch-channel message while we have no tunnel: JOIN (and a
    // ticket to post) or why it is dropped. isAnswer: scNetActivateAnswer,
    // whose lateness teaches the answer wait; setUp: scNetActivate or
    // scNetActivateAnswer (others start nothing).
    Join OnPeerSetUp(int64_t nowMs, bool setUp, bool isAnswer, uint32_t* ticket);
    // The post of this ticket failed: an end.
    void OnPostFailed(int64_t nowMs, uint32_t ticket) { _EndMaking(nowMs, ticket); }
    // Message 1124 with this ticket: true to make the attempt now. Ticket 0
    // (a direct call, never a post) makes the one being made, or a new one
    // when Idle. joined: it answers the peer's.
    bool OnMake(uint32_t ticket, uint32_t* making, bool* joined);
    // No place for it, or for a join no key pair: our own again no later
    // than nextPlaceMs (0 unknown), the wait not doubled; a join paces the
    // member's next as an end does (not on its record), and leaves our own
    // attempts free to start.
    void OnBusy(int64_t nowMs, uint32_t ticket, int64_t nextPlaceMs);
    // Create or Activate failed: an end.
    void OnMakeFailed(int64_t nowMs, uint32_t ticket) { _EndMaking(nowMs, ticket); }
    // The attempt's scNetActivate went: it runs.
    void OnStarted(int64_t nowMs, uint32_t ticket);
    // An attempt's tunnel ended; false (nothing changed) when it is not the
    // running one's.
    bool OnEnded(int64_t nowMs, uint32_t ticket, const End& end);
    void OnSwitched(uint32_t ticket, const End& end);
    // The peer object closes: an attempt being made whose tunnel it does not
    // hold ends now (its post will make nothing); one whose tunnel it holds
    // ends with that tunnel (OnEnded). True when the waits changed (for the
    // peer manager to keep).
    bool OnClose(int64_t nowMs, bool tunnelHeld);
    // The peer sends without encryption while we encrypt.
    void OnUnencryptedPeer() { m_state = STATE_NO_MORE; }

    // Whether the member has unswitched ends on record since the last switch:
    // joined attempts that ended without a switch, and attempts of ours that
    // did after the member took a step or stood TUNNEL_STILL_MS unanswered.
    bool HasRecord() const { return m_unswitchedEnds > 0; }
    // The rank of the attempt being made (AttemptRank), for its place.
    DWORD Rank() const;
    // How long the next attempt waits for the peer's first step.
    DWORD AnswerWaitMs() const;

    // The member the server named at the address (GUID_NULL: none): the
    // waits of another member are dropped. True when they were.
    bool OnMemberNamed(const GUID& member);
    // Whether a wait kept for member `kept` belongs to the peer whose member
    // is `named` (GUID_NULL where unknown on either side).
    static bool SameMember(const GUID& kept, const GUID& named);
    Kept GetKept() const;
    // Waits kept for the address taken over (a new peer object for a member
    // that signed out and in).
    void Resume(const Kept& kept);

    State GetState() const { return m_state; }
    uint32_t Ticket() const { return m_ticket; }
    bool Joined() const { return m_joined; }
    int64_t RetryAtMs() const { return m_retryAtMs; }
    DWORD WaitMs() const { return m_waitMs; }
    int64_t JoinAtMs() const { return m_joinAtMs; }
    const GUID& Member() const { return m_member; }
    DWORD RelayRoundTripMs() const { return m_relayRttMs; }

private:
    uint32_t _NewTicket();
    void _EndMaking(int64_t nowMs, uint32_t ticket);
    // The member's next join not before the join wait; the wait doubles.
    void _PaceJoins(int64_t nowMs);
    // The end of the current attempt (Making or Running): the waits.
    void _Ended(int64_t nowMs, const End& end);
    void _Learn(int64_t tookMs);

    State m_state = STATE_IDLE;
    uint32_t m_ticket = 0;      // the current attempt's (Making, Running)
    bool m_joined = false;      // the current attempt joins the peer's (until it switched)
    bool m_switched = false;    // the current attempt switched: its end is on no record
    int64_t m_startedMs = 0;    // its scNetActivate (Running)
    int64_t m_retryAtMs = 0;    // our own next attempt not before this; 0: at once
    DWORD m_waitMs = PEER_P2P_RETRY_FIRST_MS; // the wait after the next end
    int64_t m_joinAtMs = 0;     // the member's next join not before this
    DWORD m_joinWaitMs = PEER_P2P_JOIN_FIRST_MS; // after its next unswitched join or refusal
    DWORD m_unswitchedEnds = 0; // ends on the member's record since the last switch (HasRecord)
    GUID m_member = GUID_NULL;  // whose waits they are
    int64_t m_silentSinceMs = 0; // scNetActivate of the last attempt that ended unanswered; 0 none
    bool m_silentWasJoin = false; // ... and it joined the peer's
    DWORD m_relayRttMs = 0;     // the round trip the last answer showed, 0 none yet
};
