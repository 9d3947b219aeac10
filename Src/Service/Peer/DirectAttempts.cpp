// The direct-attempt policy of one peer and the lease of an attempt's place
// (the loop is written down in DirectAttempts.h).
#include "DirectAttempts.h"

#include <algorithm>
#include <atomic>

#include "TunnelControl.h"

// ---- the lease of a place ----------------------------------------------------------------

void CAttemptLease::Begin(int64_t nowMs, DWORD waitMs)
{
    m_waitMs = std::max<DWORD>(waitMs, 1);
    m_dueMs = nowMs + m_waitMs;
    m_movedMs = nowMs;
    m_steps = 0;
}

DWORD CAttemptLease::StepOfSwitchChannel(DWORD type, bool connected)
{
    if (type == SC_NET_ACTIVATE_ANSWER) return ATTEMPT_STEP_ANSWER;
    // The peer's own scNetActivate costs it one message: it moves nothing.
    if (type == SC_NET_ACTIVATE || !connected || type > SC_NET_ERROR) return 0;
    // Past the connect, the switch's legs on a slow relay come a round trip
    // apart; before it they are cheap words that move nothing.
    return ATTEMPT_STEP_SWITCH << type;
}

bool CAttemptLease::OnStep(int64_t nowMs, DWORD step)
{
    // Each first step once: a peer repeating one cheap message renews nothing.
    if (step == 0 || m_dueMs == 0 || (m_steps & step) != 0) return false;
    m_steps |= step;
    m_movedMs = nowMs;
    const DWORD waitMs = step == ATTEMPT_STEP_SIP ? std::max(m_waitMs, TUNNEL_CONNECT_WAIT_MS) : m_waitMs;
    m_dueMs = std::max(m_dueMs, nowMs + waitMs);
    return true;
}

// ---- the places of the process ------------------------------------------------------------

CAttemptPlaces::Place* CAttemptPlaces::_Find(const void* owner)
{
    for (Place& p : m_places)
        if (p.owner == owner) return &p;
    return nullptr;
}

const CAttemptPlaces::Place* CAttemptPlaces::_Find(const void* owner) const
{
    for (const Place& p : m_places)
        if (p.owner == owner) return &p;
    return nullptr;
}

CAttemptPlaces::Place* CAttemptPlaces::_GivingWay(DWORD rank, int64_t nowMs)
{
    // A holder of a member with a record before a newcomer of a member
    // without, whatever steps it took (only a switch proves a set-up, and a
    // switch frees the place), whoever asked for either; the one whose lease
    // runs out first.
    const bool record = IsRecordRank(rank);
    Place* below = nullptr;
    for (Place& p : m_places) {
        if (record || !IsRecordRank(p.rank)) continue;
        if (!below || p.lease.DueMs() < below->lease.DueMs()) below = &p;
    }
    if (below) return below;
    // None below: a holder ranked as the newcomer whose set-up stood still
    // TUNNEL_STILL_MS (the one still longest). A set-up that moves keeps its
    // place; one that waits on its member gives the next its chance.
    Place* still = nullptr;
    for (Place& p : m_places) {
        if (IsRecordRank(p.rank) != record || nowMs - p.lease.MovedMs() < TUNNEL_STILL_MS) continue;
        if (!still || p.lease.MovedMs() < still->lease.MovedMs()) still = &p;
    }
    return still;
}

bool CAttemptPlaces::_TakeKeyPair(DWORD rank, int64_t nowMs)
{
    // The budget as the time it is whole again: each key pair moves it on by
    // TUNNEL_JOIN_KEY_PAIR_MS; a key pair may be made while it lies no more
    // than the burst (less the ones kept, for a member with a record) ahead.
    const int64_t at = std::max(m_keyPairsAtMs, nowMs);
    DWORD room = TUNNEL_JOIN_KEY_PAIRS_BURST - 1;
    if (IsRecordRank(rank)) room -= TUNNEL_JOIN_KEY_PAIRS_KEPT;
    if (at - nowMs > static_cast<int64_t>(room) * TUNNEL_JOIN_KEY_PAIR_MS) return false;
    m_keyPairsAtMs = at + TUNNEL_JOIN_KEY_PAIR_MS;
    return true;
}

CAttemptPlaces::Taken CAttemptPlaces::Take(int64_t nowMs, void* owner, DWORD rank, DWORD waitMs)
{
    Taken t;
    if (!owner || _Find(owner)) return t;
    Place* place = _Find(nullptr);
    if (!place) {
        // Set-ups that stopped moving do not keep one that moves from its
        // set-up: they end now rather than at their own timers.
        for (Place& p : m_places) {
            if (!p.lease.Overdue(nowMs)) continue;
            t.ended[t.endedCount++] = p.owner;
            p.owner = nullptr;
            p.lease.End();
            if (!place) place = &p;
        }
    }
    Place* gaveWay = place ? nullptr : _GivingWay(rank, nowMs);
    if (!place && !gaveWay) return t;
    // The budget last: an attempt refused a place spends no key pair.
    if (DrawsOnKeyPairs(rank) && !_TakeKeyPair(rank, nowMs)) {
        t.noKeyPair = true;
        return t;
    }
    if (gaveWay) {
        t.ended[t.endedCount++] = gaveWay->owner;
        place = gaveWay;
    }
    t.taken = true;
    place->owner = owner;
    place->rank = rank;
    place->lease.Begin(nowMs, waitMs);
    return t;
}

void CAttemptPlaces::Free(const void* owner)
{
    if (!owner) return;
    if (Place* p = _Find(owner)) {
        p->owner = nullptr;
        p->lease.End();
    }
}

bool CAttemptPlaces::OnStep(const void* owner, int64_t nowMs, DWORD step)
{
    Place* p = owner ? _Find(owner) : nullptr;
    return p && p->lease.OnStep(nowMs, step);
}

const CAttemptLease* CAttemptPlaces::LeaseOf(const void* owner) const
{
    const Place* p = owner ? _Find(owner) : nullptr;
    return p ? &p->lease : nullptr;
}

int64_t CAttemptPlaces::NextPlaceMs(int64_t nowMs, DWORD rank) const
{
    int64_t next = 0;
    for (const Place& p : m_places) {
        if (!p.owner) return nowMs;
        int64_t due = p.lease.DueMs();
        if (IsRecordRank(p.rank) == IsRecordRank(rank)) { // gives way to this rank once still
            const int64_t still = p.lease.MovedMs() + TUNNEL_STILL_MS;
            if (due == 0 || still < due) due = still;
        }
        if (due != 0 && (next == 0 || due < next)) next = due;
    }
    return next;
}

LONG CAttemptPlaces::Held() const
{
    LONG n = 0;
    for (const Place& p : m_places) n += p.owner != nullptr;
    return n;
}

// ---- the attempts of one peer ------------------------------------------------------------

uint32_t CDirectAttempts::_NewTicket()
{
    // Process-wide, so a post made for one peer object never matches another's.
    static std::atomic<uint32_t> next{0};
    uint32_t t;
    do {
        t = ++next;
    } while (t == 0);
    return t;
}

uint32_t CDirectAttempts::OnOwnFrame(int64_t nowMs)
{
    if (m_state != STATE_IDLE || (m_retryAtMs != 0 && nowMs < m_retryAtMs)) return 0;
    m_state = STATE_MAKING;
    m_ticket = _NewTicket();
    m_joined = false;
    return m_ticket;
}

CDirectAttempts::Join CDirectAttempts::OnPeerSetUp(int64_t nowMs, bool setUp, bool isAnswer, uint32_t* ticket)
{
    *ticket = 0;
    if (!setUp) return DROP_NOT_SET_UP;
    if (m_state == STATE_OFF || m_state == STATE_NO_MORE) return DROP_OFF;
    if (m_state != STATE_IDLE) return DROP_OURS; // ours is on its way; the peer's tunnel answers it
    // A late answer to an attempt of ours that gave up: the relay's round
    // trip. One later than the longest wait answers nothing we still count.
    // A peer that had no tunnel answers our attempt by joining it: its
    // scNetActivate then comes a round trip and a key pair after ours, which
    // is what our next attempt must wait for. Taken only within twice the
    // wait that attempt had (a relay a little slower than the wait); a later
    // one is the peer's own start, and teaches nothing.
    if (m_silentSinceMs != 0) {
        int64_t took = nowMs - m_silentSinceMs;
        if (took > 0 && took <= TUNNEL_ANSWER_WAIT_MAX_MS &&
            (isAnswer || (!m_silentWasJoin && took <= 2 * int64_t(AnswerWaitMs()))))
            _Learn(took);
        m_silentSinceMs = 0;
    }
    if (m_joinAtMs != 0 && nowMs < m_joinAtMs) return DROP_PACED;
    m_state = STATE_MAKING;
    m_ticket = _NewTicket();
    m_joined = true;
    *ticket = m_ticket;
    return JOIN;
}

bool CDirectAttempts::OnMake(uint32_t ticket, uint32_t* making, bool* joined)
{
    if (ticket == 0 && m_state == STATE_IDLE) { // a direct call, not a post
        m_state = STATE_MAKING;
        m_ticket = _NewTicket();
        m_joined = false;
    } else if (m_state != STATE_MAKING || (ticket != 0 && ticket != m_ticket)) {
        return false;
    }
    *making = m_ticket;
    *joined = m_joined;
    return true;
}

void CDirectAttempts::OnBusy(int64_t nowMs, uint32_t ticket, int64_t nextPlaceMs)
{
    if (m_state != STATE_MAKING || ticket != m_ticket) return;
    m_state = STATE_IDLE;
    m_ticket = 0;
    if (m_joined) {
        // Refused joins are paced as ends are, or a member kept waiting would
        // ask again with each message; our own frame's attempt, better placed
        // than any join, may start at once.
        m_joined = false;
        _PaceJoins(nowMs);
        return;
    }
    m_retryAtMs = nowMs + m_waitMs;
    if (nextPlaceMs != 0 && nextPlaceMs < m_retryAtMs) m_retryAtMs = nextPlaceMs;
}

bool CDirectAttempts::OnClose(int64_t nowMs, bool tunnelHeld)
{
    if (tunnelHeld || m_state != STATE_MAKING) return false;
    _EndMaking(nowMs, m_ticket);
    return true;
}

DWORD CDirectAttempts::Rank() const
{
    DWORD rank = HasRecord() ? ATTEMPT_RANK_OWN_RECORD : ATTEMPT_RANK_OWN;
    return m_joined ? rank | ATTEMPT_RANK_JOIN : rank;
}

void CDirectAttempts::_PaceJoins(int64_t nowMs)
{
    m_joinAtMs = nowMs + m_joinWaitMs;
    m_joinWaitMs = std::min<DWORD>(m_joinWaitMs * 2, PEER_P2P_JOIN_MAX_MS);
}

void CDirectAttempts::_EndMaking(int64_t nowMs, uint32_t ticket)
{
    if (m_state != STATE_MAKING || ticket != m_ticket) return;
    m_startedMs = 0;
    _Ended(nowMs, End());
}

void CDirectAttempts::OnStarted(int64_t nowMs, uint32_t ticket)
{
    if (m_state != STATE_MAKING || ticket != m_ticket) return;
    m_state = STATE_RUNNING;
    m_startedMs = nowMs;
}

bool CDirectAttempts::OnEnded(int64_t nowMs, uint32_t ticket, const End& end)
{
    if ((m_state != STATE_RUNNING && m_state != STATE_MAKING) || ticket != m_ticket) return false;
    _Ended(nowMs, end);
    return true;
}

void CDirectAttempts::_Ended(int64_t nowMs, const End& end)
{
    if (end.answered) {
        // An answer an earlier silent attempt may have had came to this one:
        // it teaches nothing, and nothing later answers the earlier one.
        bool ambiguous = m_silentSinceMs != 0;
        if (!ambiguous && end.answerTookMs > 0) _Learn(end.answerTookMs);
        m_silentSinceMs = 0;
    } else if (m_startedMs != 0) {
        m_silentSinceMs = m_startedMs; // its answer may still come, late
        m_silentWasJoin = m_joined;    // the peer of a join had its own tunnel: no join comes back
    }
    // Whatever steps it took, only a switch proves a set-up (OnSwitched).
    // A join is the member's asking; our own attempt is on its record once
    // the member had its chance: it took a step, or let the attempt stand
    // TUNNEL_STILL_MS unanswered.
    if (!m_switched &&
        (m_joined || end.stepped || (end.madeAtMs != 0 && nowMs - end.madeAtMs >= TUNNEL_STILL_MS)))
        m_unswitchedEnds++;
    if (m_joined) _PaceJoins(nowMs);
    if (m_state != STATE_OFF && m_state != STATE_NO_MORE) m_state = STATE_IDLE;
    m_ticket = 0;
    m_joined = false;
    m_switched = false;
    m_startedMs = 0;
    m_retryAtMs = nowMs + m_waitMs;
    m_waitMs = std::min<DWORD>(m_waitMs * 2, PEER_P2P_RETRY_MAX_MS);
}

void CDirectAttempts::OnSwitched(uint32_t ticket, const End& end)
{
    if ((m_state != STATE_RUNNING && m_state != STATE_MAKING) || ticket != m_ticket) return;
    if (end.answered && end.answerTookMs > 0 && m_silentSinceMs == 0) _Learn(end.answerTookMs);
    m_silentSinceMs = 0;
    m_waitMs = PEER_P2P_RETRY_FIRST_MS;
    m_unswitchedEnds = 0;
    m_joinWaitMs = PEER_P2P_JOIN_FIRST_MS;
    m_joinAtMs = 0;
    // The set-up is proven: the tunnel's later end (a dead path, a close) is
    // no unswitched end of the member's.
    m_joined = false;
    m_switched = true;
}

void CDirectAttempts::_Learn(int64_t tookMs)
{
    m_relayRttMs = static_cast<DWORD>(std::min<int64_t>(tookMs, TUNNEL_ANSWER_WAIT_MAX_MS));
}

DWORD CDirectAttempts::AnswerWaitMs() const
{
    // A joined set-up's first step reaches us two round trips and the
    // joiner's key pair after our scNetActivate: three round trips cover it.
    int64_t wait = std::max<int64_t>(TUNNEL_ANSWER_WAIT_MS, 3 * static_cast<int64_t>(m_relayRttMs));
    return static_cast<DWORD>(std::min<int64_t>(wait, TUNNEL_ANSWER_WAIT_MAX_MS));
}

bool CDirectAttempts::SameMember(const GUID& kept, const GUID& named)
{
    return kept == GUID_NULL || named == GUID_NULL || kept == named;
}

bool CDirectAttempts::OnMemberNamed(const GUID& member)
{
    if (member == GUID_NULL) return false; // signed out, or not known: the waits stay whose they were
    if (SameMember(m_member, member)) {
        m_member = member;
        return false;
    }
    // Another member at the address: nothing of the last one's attempts is its.
    m_member = member;
    m_retryAtMs = 0;
    m_waitMs = PEER_P2P_RETRY_FIRST_MS;
    m_joinAtMs = 0;
    m_joinWaitMs = PEER_P2P_JOIN_FIRST_MS;
    m_unswitchedEnds = 0;
    m_silentSinceMs = 0;
    m_relayRttMs = 0;
    return true;
}

CDirectAttempts::Kept CDirectAttempts::GetKept() const
{
    Kept k;
    k.member = m_member;
    k.retryAtMs = m_retryAtMs;
    k.waitMs = m_waitMs;
    k.joinAtMs = m_joinAtMs;
    k.joinWaitMs = m_joinWaitMs;
    k.unswitchedEnds = m_unswitchedEnds;
    return k;
}

void CDirectAttempts::Resume(const Kept& kept)
{
    m_retryAtMs = kept.retryAtMs;
    m_waitMs = std::min<DWORD>(std::max<DWORD>(kept.waitMs, PEER_P2P_RETRY_FIRST_MS), PEER_P2P_RETRY_MAX_MS);
    m_joinAtMs = kept.joinAtMs;
    m_joinWaitMs =
        std::min<DWORD>(std::max<DWORD>(kept.joinWaitMs, PEER_P2P_JOIN_FIRST_MS), PEER_P2P_JOIN_MAX_MS);
    m_unswitchedEnds = kept.unswitchedEnds;
    if (m_member == GUID_NULL) m_member = kept.member;
}
