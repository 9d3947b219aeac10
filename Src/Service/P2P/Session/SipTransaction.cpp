/*
 * Classifies responses to a sent INVITE through a transition table. The guards below test a
 * response's kind and status range, RunTable walks the rows in order and takes the first whose
 * from-state matches and whose guard holds, and the client INVITE transaction supplies its rows.
 * InitTransitions must run before OnInput, since an empty table rejects every input.
 */
#include "SipTransaction.h"

#include <new>

#include "Result.h"

namespace {

// Each guard holds only for a response with a status in its range.
bool StatusIn(const SIP_FSA_INPUT& input, DWORD low, DWORD high)
{
    // The range is inclusive at both ends; a null message, another input kind or a request never
    // matches, so no row fires for them.
    return input.kind == SIP_INPUT_MESSAGE && input.message != nullptr &&
           input.message->GetKind() == SIP_KIND_RESPONSE && input.message->GetStatusCode() >= low &&
           input.message->GetStatusCode() <= high;
}

bool Is401(const SIP_FSA_INPUT& input) { return StatusIn(input, 401, 401); }
bool Is1xx(const SIP_FSA_INPUT& input) { return StatusIn(input, 100, 199); }
bool Is2xx(const SIP_FSA_INPUT& input) { return StatusIn(input, 200, 299); }
bool Is3xxTo6xx(const SIP_FSA_INPUT& input) { return StatusIn(input, 300, 699); }

} // namespace

// Example: in eInviteSent a 180 fails the 401 and 300-699 guards, takes the 1xx row, moves to
// eInviteProceeding and outputs eOnProvisional. A 1xx in eInviteProceeding, or any input in
// eInviteFailed or eInviteSucceeded, matches no row and gets E_INVALIDARG.
HRESULT CSipTransaction::RunTable(const SIP_FSA_INPUT& input, DWORD* output)
{
    const SIP_FSA_INPUT in = input;
    if (m_transitions.empty()) return E_INVALIDARG;
    for (const Transition& row : m_transitions) {
        if (row.from == m_state && row.guard(in)) {
            if (output != nullptr) *output = row.output;
            m_state = row.to;
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

std::unique_ptr<CSipClientInviteTransaction> CSipClientInviteTransaction::Create(std::unique_ptr<CSipMessage>* request)
{
    std::unique_ptr<CSipClientInviteTransaction> transaction(new (std::nothrow) CSipClientInviteTransaction);
    if (!transaction || FAILED(transaction->InitTransitions())) return nullptr;
    // The request is moved only after the table is built, so on any failure above the caller still
    // owns it.
    if (request != nullptr) transaction->SetMessage(std::move(*request));
    return transaction;
}

HRESULT CSipClientInviteTransaction::OnInput(const SIP_FSA_INPUT& input, DWORD* output)
{
    return RunTable(input, output);
}

HRESULT CSipClientInviteTransaction::InitTransitions()
{
    // Row order matters: a 401 is taken by the 401 rows before the 3xx-6xx rows see it.
    static const Transition kRows[] = {
        {eInviteSent, eInviteProceeding, Is401, eOnChallenge},
        {eInviteSent, eInviteFailed, Is3xxTo6xx, eDoSendAck},
        {eInviteSent, eInviteProceeding, Is1xx, eOnProvisional},
        {eInviteSent, eInviteSucceeded, Is2xx, eOn200},
        {eInviteProceeding, eInviteProceeding, Is401, eOnChallenge},
        {eInviteProceeding, eInviteFailed, Is3xxTo6xx, eDoSendAck},
        {eInviteProceeding, eInviteSucceeded, Is2xx, eOn200},
    };
    try {
        m_transitions.assign(std::begin(kRows), std::end(kRows));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Reached only after the rows are in place, so a failed allocation leaves the state untouched.
    m_state = eInviteSent;
    return S_OK;
}
