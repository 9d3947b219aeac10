// The direct-attempt policy of one peer: the back-off, the join and the
// answer wait (the loop is written down in DirectAttempts.h).
#include "DirectAttempts.h"

#include <algorithm>

void CDirectAttempts::OnBusy(int64_t nowMs, int64_t nextPlaceMs)
{
    m_unansweredSinceMs = 0;
    m_retryAtMs = nowMs + m_waitMs;
    if (nextPlaceMs != 0 && nextPlaceMs < m_retryAtMs) m_retryAtMs = nextPlaceMs;
}

void CDirectAttempts::OnEnded(int64_t nowMs, bool answered)
{
    if (answered) m_unansweredSinceMs = 0; // a late word of the peer's then answers nothing of ours
    m_retryAtMs = nowMs + m_waitMs;
    m_waitMs = std::min<DWORD>(m_waitMs * 2, PEER_P2P_RETRY_MAX_MS);
}

bool CDirectAttempts::OnPeerSetUp(int64_t nowMs)
{
    // The peer's word to an attempt of ours that gave up before it came: the
    // relay took this long there and back (with the peer's key pair when it
    // joined). One that comes later than the longest wait could use answers
    // nothing we sent: it teaches nothing.
    if (m_unansweredSinceMs != 0) {
        int64_t took = nowMs - m_unansweredSinceMs;
        if (took > 0 && took <= TUNNEL_ANSWER_WAIT_MAX_MS)
            m_relayRttMs = std::max<DWORD>(m_relayRttMs, static_cast<DWORD>(took));
        m_unansweredSinceMs = 0;
    }
    return true;
}

DWORD CDirectAttempts::AnswerWaitMs() const
{
    int64_t wait = std::max<int64_t>(TUNNEL_ANSWER_WAIT_MS, 2 * static_cast<int64_t>(m_relayRttMs));
    return static_cast<DWORD>(std::min<int64_t>(wait, TUNNEL_ANSWER_WAIT_MAX_MS));
}

bool CDirectAttempts::SameMember(const GUID& kept, const GUID& named)
{
    return kept == GUID_NULL || named == GUID_NULL || kept == named;
}

bool CDirectAttempts::OnMemberNamed(const GUID& member)
{
    if (member == GUID_NULL) return false; // signed out, or not known: the wait stays whose it was
    if (SameMember(m_member, member)) {
        m_member = member;
        return false;
    }
    // Another member at the address: nothing of the last one's attempts is its.
    m_member = member;
    m_retryAtMs = 0;
    m_waitMs = PEER_P2P_RETRY_FIRST_MS;
    m_unansweredSinceMs = 0;
    m_relayRttMs = 0;
    return true;
}

void CDirectAttempts::Resume(int64_t retryAtMs, DWORD waitMs, const GUID& member)
{
    m_retryAtMs = retryAtMs;
    m_waitMs = std::min<DWORD>(std::max<DWORD>(waitMs, PEER_P2P_RETRY_FIRST_MS), PEER_P2P_RETRY_MAX_MS);
    if (m_member == GUID_NULL) m_member = member;
}
