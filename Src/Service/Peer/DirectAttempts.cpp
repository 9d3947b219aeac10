// The direct-attempt policy of one peer and the lease of an attempt's place
// (the loop is written down in DirectAttempts.h).
#include "DirectAttempts.h"

#include <algorithm>
#include <atomic>

// ---- the lease of a place ----------------------------------------------------------------

void CAttemptLease::Begin(int64_t nowMs, DWORD waitMs, bool yields)
{
    m_waitMs = std::max<DWORD>(waitMs, 1);
    m_dueMs = nowMs + m_waitMs;
    m_steps = 0;
    m_yields = yields;
}

bool CAttemptLease::OnStep(int64_t nowMs, DWORD step)
{
    // Each first step once: a peer repeating one cheap message renews nothing.
    if (step == 0 || m_dueMs == 0 || (m_steps & step) != 0) return false;
    m_steps |= step;
    const DWORD waitMs = step == ATTEMPT_STEP_SIP ? std::max(m_waitMs, TUNNEL_CONNECT_WAIT_MS) : m_waitMs;
    m_dueMs = std::max(m_dueMs, nowMs + waitMs);
    return true;
}

bool CAttemptLease::GivesWayTo(bool newcomerYields, int64_t nowMs) const
{
    if (m_dueMs == 0) return false;
    if (nowMs >= m_dueMs) return true;
    return m_yields && m_steps == 0 && !newcomerYields;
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
    m_retryAtMs = nowMs + m_waitMs;
    if (nextPlaceMs != 0 && nextPlaceMs < m_retryAtMs) m_retryAtMs = nextPlaceMs;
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
    if (m_joined) {
        if (end.connected) {
            m_silentJoins = 0;
            m_joinWaitMs = PEER_P2P_JOIN_FIRST_MS;
            m_joinAtMs = 0;
        } else {
            m_silentJoins++;
            m_joinAtMs = nowMs + m_joinWaitMs;
            m_joinWaitMs = std::min<DWORD>(m_joinWaitMs * 2, PEER_P2P_JOIN_MAX_MS);
        }
    }
    if (m_state != STATE_OFF && m_state != STATE_NO_MORE) m_state = STATE_IDLE;
    m_ticket = 0;
    m_joined = false;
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
    m_silentJoins = 0;
    m_joinWaitMs = PEER_P2P_JOIN_FIRST_MS;
    m_joinAtMs = 0;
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
    m_silentJoins = 0;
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
    k.silentJoins = m_silentJoins;
    return k;
}

void CDirectAttempts::Resume(const Kept& kept)
{
    m_retryAtMs = kept.retryAtMs;
    m_waitMs = std::min<DWORD>(std::max<DWORD>(kept.waitMs, PEER_P2P_RETRY_FIRST_MS), PEER_P2P_RETRY_MAX_MS);
    m_joinAtMs = kept.joinAtMs;
    m_joinWaitMs =
        std::min<DWORD>(std::max<DWORD>(kept.joinWaitMs, PEER_P2P_JOIN_FIRST_MS), PEER_P2P_JOIN_MAX_MS);
    m_silentJoins = kept.silentJoins;
    if (m_member == GUID_NULL) m_member = kept.member;
}
