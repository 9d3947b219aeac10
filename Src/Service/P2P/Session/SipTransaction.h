// KSIP INVITE transactions. When the master session sends an INVITE it opens a
// client INVITE transaction that keeps a copy of the request and classifies
// every response to it: a table of transition rows, the first row that fits
// the current state and the input is taken and its output code handed back.
// No sending, no timers. Owned by the master session (one per dialog), used on
// the main thread only.
#pragma once

#include <memory>
#include <vector>

#include "SipMessage.h"

// One input: kind 0 (a received message, the only kind) and the message.
constexpr DWORD SIP_INPUT_MESSAGE = 0;
struct SIP_FSA_INPUT {
    DWORD kind = SIP_INPUT_MESSAGE;
    const CSipMessage* message = nullptr;
};

// Output codes of the client INVITE table.
enum ESipInviteOutput : DWORD {
    eDoSendAck = 1,    // a final failure (300-699): acknowledge it
    eOnProvisional = 4, // 100-199: nothing further
    eOn200 = 5,        // success (200-299)
    eOnChallenge = 6,  // 401: nothing further
};

// States of the client INVITE transaction.
enum ESipInviteState : DWORD {
    eInviteSent = 0,       // the INVITE went out
    eInviteProceeding = 1, // a provisional answer or a challenge came back
    eInviteFailed = 2,     // a final failure came back
    eInviteSucceeded = 3,  // a success came back
};

class FSA {
public:
    virtual ~FSA() = default;
    // Takes the first row that fits; its output code goes to *output (when
    // given). E_INVALIDARG, state unchanged, when the table is empty or no row fits.
    virtual HRESULT OnInput(const SIP_FSA_INPUT& input, DWORD* output) = 0;
};

class CSipTransaction : public FSA {
public:
    using Guard = bool (*)(const SIP_FSA_INPUT& input);
    struct Transition {
        DWORD from;
        DWORD to;
        Guard guard;
        DWORD output;
    };

    ~CSipTransaction() override = default;

    // The held request (the master session matches a response's Via branch
    // against it before feeding the response in).
    virtual CSipMessage* GetMessage() { return m_request.get(); }
    // Fills the table and sets the state to 0.
    virtual HRESULT InitTransitions() = 0;

    // Takes ownership of the request; a request held before is freed.
    void SetMessage(std::unique_ptr<CSipMessage> request) { m_request = std::move(request); }
    DWORD GetState() const { return m_state; }

protected:
    // The table walk shared by every transaction kind.
    HRESULT RunTable(const SIP_FSA_INPUT& input, DWORD* output);

    std::unique_ptr<CSipMessage> m_request; // owned
    std::vector<Transition> m_transitions;  // in the order added
    DWORD m_state = 0;
};

class CSipClientInviteTransaction : public CSipTransaction {
public:
    // A transaction for the caller's copy of the request: on success it owns the
    // request and *request is cleared; null (request left with the caller) when
    // the table cannot be made.
    static std::unique_ptr<CSipClientInviteTransaction> Create(std::unique_ptr<CSipMessage>* request);

    HRESULT OnInput(const SIP_FSA_INPUT& input, DWORD* output) override;
    HRESULT InitTransitions() override;
};
