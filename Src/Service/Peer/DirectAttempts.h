// CDirectAttempts: when one peer object tries the direct path to its peer,
// and how long an attempt waits for the peer's first word. Pure policy on
// the peer manager's clock (times are handed in): the peer object holds one
// and calls it under its peer lock; the simulation of two sides drives the
// same code on a hand-set clock.
//
// The attempt loop, as both computers run it (A and B, each one peer object
// for the other, each with this policy; "relayed" is the server's relay):
//
//   start   A's IPv4 frame to B while A has no attempt and A's wait has
//           passed (MayStart) starts an attempt: a direct tunnel with its
//           set-up place, its key pair and its device; it sends scNetActivate
//           relayed and waits AnswerWaitMs for the peer's switch channel.
//   answer  B with an attempt of its own answers scNetActivate
//           (scNetActivateAnswer) and both go on with the set-up (KSIP,
//           votes, the switch, the key exchange), bounded by the set-up
//           interval (TunnelP2PTimerInterval).
//   join    B with no attempt, whether or not its own wait has passed, joins
//           (OnPeerSetUp): it starts its attempt at once, without waiting
//           for a frame, and its scNetActivate reaches A's tunnel, which
//           answers. A late scNetActivateAnswer (A's attempt gone) is joined
//           the same way: the peer has an attempt waiting for us. The wait
//           paces a side's own attempts; it never makes it deaf to the
//           peer's.
//   cross   Both sides with an attempt: each answers the other's
//           scNetActivate, and the P2P engine's session settles which
//           request leads (the crossing rule of its INVITE). A side whose
//           attempt is still being made (key pair on the main thread) drops
//           the peer's scNetActivate: its own is on its way and the peer's
//           tunnel answers it.
//   silent  A tunnel that hears nothing of the peer's switch channel within
//           its answer wait ends (E_P2P_SETUP_TIMEOUT): a peer with no tunnel
//           that does not join (one built without joins, or with attempts
//           off) costs one set-up place for that long, no longer.
//   end     Every end but a switch starts the wait (OnEnded): first
//           PEER_P2P_RETRY_FIRST_MS, doubled after each end up to
//           PEER_P2P_RETRY_MAX_MS; a switch brings it back to the first.
//
// The answer wait scales with the relay: a peer's scNetActivate or answer
// that comes after our unanswered attempt gave up shows how long the relay
// takes there and back (OnPeerSetUp learns it; the join then waits twice
// that, up to TUNNEL_ANSWER_WAIT_MAX_MS). Before anything was learnt it is
// TUNNEL_ANSWER_WAIT_MS.
//
// Timers against each other:
// - A's answer wait against B's reaction: B answers within one relayed
//   round trip R, or joins within R plus its key pair. The first wait (10 s)
//   covers R up to about 9 s; beyond it A's attempt ends first, B's late
//   message teaches A R, and A's join waits 2R: B's tunnel, alive or joined
//   again by the same rule, is heard within it. So a pair converges within
//   two or three relayed exchanges at any delay up to half the longest wait.
// - The back-offs against each other: they never have to meet. Whichever
//   side's wait passes first starts, the other joins; after the direct path
//   works again, the pair is direct within the longer of the two running
//   waits (at most PEER_P2P_RETRY_MAX_MS) plus one set-up.
// - The answer wait against the set-up interval: the answer wait ends only
//   an attempt the peer never spoke to; once it spoke, the set-up interval
//   and the negotiation's own timers rule.
// - Cost: one attempt at a time per peer (a join is refused while one runs
//   or is being made), TUNNEL_P2P_MAX_ATTEMPTS places in the process. A
//   peer (or a relay forging its address) that keeps sending scNetActivate
//   gets one attempt after another, each bounded by its answer wait and the
//   set-up interval, never more than one at once.
//
// The wait belongs to the member that earned it: the member is the user the
// server named at the peer's address. A wait kept across the peer object's
// end (the member signed out and in) is resumed only by the same member or
// where none is named yet; when the server names another member at the
// address, the wait starts afresh (OnMemberNamed).
#pragma once

#include <cstdint>

#include "Types.h"

// The retry wait after a direct tunnel ends: first this long, then twice as
// long after each end up to the longest; a switch brings it back to the first.
constexpr DWORD PEER_P2P_RETRY_FIRST_MS = 5000;
constexpr DWORD PEER_P2P_RETRY_MAX_MS = 300000;
// An attempt that has heard nothing of the peer's switch channel this long
// after it took its place (no answer to its scNetActivate, no scNetActivate of
// the peer's) ends, and its place goes to another: a peer whose direct tunnel
// exists answers within a round trip through the server. A relay that has
// shown a longer round trip for this peer gets twice that, up to the longest.
constexpr DWORD TUNNEL_ANSWER_WAIT_MS = 10000;
constexpr DWORD TUNNEL_ANSWER_WAIT_MAX_MS = 60000;

class CDirectAttempts {
public:
    // Whether our own frame may start an attempt now.
    bool MayStart(int64_t nowMs) const { return m_retryAtMs == 0 || nowMs >= m_retryAtMs; }
    // An attempt sent its scNetActivate.
    void OnStarted(int64_t nowMs) { m_unansweredSinceMs = nowMs; }
    // The attempt was refused for want of a place: again no later than
    // nextPlaceMs (0: unknown), without doubling.
    void OnBusy(int64_t nowMs, int64_t nextPlaceMs);
    // The attempt ended (anything but a switch). answered: the peer's switch
    // channel spoke to it.
    void OnEnded(int64_t nowMs, bool answered);
    void OnSwitched() { m_waitMs = PEER_P2P_RETRY_FIRST_MS; }
    // The peer's scNetActivate or scNetActivateAnswer while we have no
    // attempt: true to join it (always, the caller having checked that no
    // attempt runs). Learns the relay's round trip when it answers an
    // attempt of ours that gave up.
    bool OnPeerSetUp(int64_t nowMs);
    // How long the next attempt waits for the peer's first word.
    DWORD AnswerWaitMs() const;

    // The member the server named at the address (GUID_NULL: none): a wait
    // earned by another member is dropped. True when it was.
    bool OnMemberNamed(const GUID& member);
    // Whether a wait kept for member `kept` belongs to the peer whose member
    // is `named` (GUID_NULL where unknown on either side).
    static bool SameMember(const GUID& kept, const GUID& named);
    // A kept wait taken over (a new peer object for a member that signed out
    // and in).
    void Resume(int64_t retryAtMs, DWORD waitMs, const GUID& member);

    int64_t RetryAtMs() const { return m_retryAtMs; }
    DWORD WaitMs() const { return m_waitMs; }
    const GUID& Member() const { return m_member; }
    DWORD RelayRoundTripMs() const { return m_relayRttMs; }

private:
    int64_t m_retryAtMs = 0;                 // our own next attempt not before this; 0: at once
    DWORD m_waitMs = PEER_P2P_RETRY_FIRST_MS; // the wait after the next end
    GUID m_member = GUID_NULL;               // whose wait it is
    int64_t m_unansweredSinceMs = 0;         // our last attempt's scNetActivate, while nothing answered it
    DWORD m_relayRttMs = 0;                  // the longest round trip the relay showed, 0 none yet
};
