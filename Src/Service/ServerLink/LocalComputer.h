// CLocalComputer: this computer's standing with the network's server. Once the
// server link is up it authenticates the computer (computer connect, Pt 1 Mt 33)
// or the user together with the computer (user sign-in, Mt 35), signs the user
// out (Mt 37), and keeps what the server answered: the computer's identifier,
// virtual address and netmask, the user's identifier, the ACL list, the
// packet-filter document and the server's information. Requests go through its
// CRequestQueue and ProtModule::PostSessionData (queued behind the link's
// sending, so no caller waits for the server to read, and never refused by the
// bound of the console's requests: a request that cannot be queued ends the
// link, whose end completes it and whose successor authenticates afresh);
// answers come back through the handler it registers for protocol type 1. Results go to an
// ILocalComputerCallback (the link state machine, CClientProt).
//
// Which request a link sends (_Authenticate): a user sign-in while credentials
// are stored and the user is not signed in, else a computer connect while the
// computer may connect and is not connected, else nothing.
//
// Threads: answers on the server socket's receive thread (under the link's
// handler lock), time-outs and the retry timer on the timer thread, the
// link's calls on the main, socket and UI-RPC threads. m_lock guards every
// field below it and is held while a request is sent; lock order:
//   link handler lock -> m_lock -> request table lock -> link state lock.
// Nothing calls the callback under m_lock: reports are collected while the
// lock is held and made after it is released, in the order they arose.
//
// Life: one process-wide instance (StaticSingleton), released before the link
// (CClientProt). Its release unregisters the handler, completes pending
// requests with E_REQUEST_RESET (reported, but never followed by a new
// request), and waits for its timers.
#pragma once

#include <mutex>
#include <string>

#include "ComputerProtEntries.h"
#include "RequestQueue.h"
#include "SessionProt.h"
#include "StaticSingleton.h"
#include "TimerQueue.h"
#include "Types.h"

// The receiver of CLocalComputer's results (CClientProt).
class ILocalComputerCallback {
public:
    // A computer connect's result, or that of the computer part of a sign-in
    // answer. Success: the address and netmask in network byte order; failure:
    // both 0.
    virtual void OnComputerConnectComplete(HRESULT hr, DWORD virtualIP, DWORD netmask) = 0;
    // The user's sign-in state after a sign-in or sign-out answer or a failed
    // request.
    virtual void OnUserSignInStatusChanged(BOOL fSignedIn, HRESULT hrError) = 0;

protected:
    ~ILocalComputerCallback() = default;
};

typedef CProtList<COMPUTERPROT_ACLENTRY> CACLList;

class CLocalComputer : public StaticSingleton<CLocalComputer>, public CRequestQueue {
public:
    // Statuses with a stated meaning in both answers.
    static constexpr WORD STATUS_CLIENT_VERSION = 3;
    static constexpr WORD STATUS_BAD_CREDENTIALS = 261;
    static constexpr WORD STATUS_TOO_MANY_COMPUTERS = 262;
    static constexpr WORD STATUS_TOO_MANY_CONNECTIONS = 263;

    ~CLocalComputer() override;

    // E_INVALIDARG for a null callback or an empty name or hardware id (nothing
    // registered then); else keeps them, prepares the request queue and its
    // timers, and registers NetDataHandler for protocol type 1.
    HRESULT Initialize(const std::string& computerName, const std::string& hardwareId,
                       ILocalComputerCallback* callback);

    // Stores the credentials the next sign-in uses (empty ones as they come).
    void SetUserCredential(const std::string& user, const std::string& password);
    // A sign-in request from the user, on a link that stays as it is
    // (sameLink) or that is being replaced. On the same link a user already
    // signed in under this name keeps the session (TRUE returned: the caller
    // reports the current state); another user signed in is signed out first.
    // Then the credentials are stored.
    BOOL PrepareSignIn(const std::string& user, const std::string& password, BOOL sameLink);
    // The server accepted a change of the password of `user`: while that user
    // is the one signed in, the stored password becomes the new one (the old
    // one is wiped), so the next sign-in uses it. Nothing happens while
    // another user, or none, is signed in: a change accepted late never
    // lands on the user who came after.
    void ReplacePassword(const std::string& user, const std::string& password);
    // Sends the request the link needs, unless one is outstanding or a retry
    // is waiting.
    void Authenticate();
    // Signs the user out: the sign-out request when signed in, then the user is
    // forgotten (state, credentials and identifier) whatever the server says.
    // The computer stays connected.
    void SignOut();
    // The link ended: nothing is connected or signed in any more, the old link's
    // requests complete at once (without reports), and the next link
    // authenticates afresh with the stored credentials.
    void OnSocketClose();

    // The handler of protocol type 1: offers the packet to the request queue; a
    // packet that answers nothing is dropped.
    static void NetDataHandler(CNetData* packet);

    void RQOnComplete(void* context, HRESULT result, CNetData* answer) override;

    // ---- getters: copies made under the lock ----------------------------------
    std::string GetHardwareId();
    std::string GetComputerName();
    // The stored user's name (signed in or on its way), empty when none.
    std::string GetUserName();
    GUID GetLocalComputerId();
    // The signed-in user's identifier; the all-zero GUID when no user is signed
    // in on the current link.
    GUID GetUserId();
    BYTE GetServerProtocolVersion();
    std::string GetServerSoftwareVersion();
    DWORD GetServerValue1();
    DWORD GetServerValue2();
    std::string GetFeature();
    std::string GetClientMessageId();
    std::string GetClientMessageType();
    std::string GetClientMessage();
    std::string GetCustomTimestamp();
    std::string GetPacketFilter();
    // Replaces *out with a copy of the ACL list of the last accepted answer.
    HRESULT GetACL(CACLList* out);
    DWORD GetVirtualIP();
    DWORD GetNetmask();
    BOOL IsComputerConnected();
    BOOL IsSignedIn();
    BOOL HasCredentials();

    // ---- test hooks ------------------------------------------------------------
    // The send function of the requests (ProtModule::PostSessionData by default).
    void SetSendFunction(SendFunction send);
    // Delay of a repeated request after an unknown status or an unreadable
    // answer: first minMs, doubling up to maxMs (1000 and 10000 by default).
    void SetRetryDelays(DWORD minMs, DWORD maxMs);
    // Time-out of requests sent from now on (120000 ms by default).
    void SetRequestTimeout(DWORD ms) { RQSetTimeout(ms); }

private:
    friend class StaticSingleton<CLocalComputer>;
    CLocalComputer();

    // What a connect answer (or a sign-in answer's computer part) came to.
    enum class EAnswer { Accepted, Refused, Unknown, Unusable };

    // Reports gathered under m_lock, made after it is released.
    class CReports {
    public:
        void Computer(HRESULT hr, DWORD vip, DWORD mask);
        void SignIn(BOOL signedIn, HRESULT hr);
        void Deliver(ILocalComputerCallback* callback);

    private:
        struct Item {
            bool computer;
            HRESULT hr;
            DWORD a, b;
        };
        Item m_items[4];
        int m_count = 0;
    };

    void _Authenticate();
    // Authenticates again after the retry delay (which then grows).
    void _AuthenticateLater();
    void _CancelRetry();
    HRESULT _ComputerConnect();
    HRESULT _UserSignIn();
    HRESULT _UserSignOut();
    HRESULT _Send(BYTE mt, CProtObject* message, BYTE answerMt);
    void _SignOutLocked();
    void _OnComputerConnectResponse(HRESULT hr, CNetData* answer, CReports& reports);
    void _OnUserSignInResponse(HRESULT hr, CNetData* answer, CReports& reports);
    void _OnUserSignOutResponse(HRESULT hr, CNetData* answer, CReports& reports);
    EAnswer _StoreConnectResponse(CComputerConnectResponse& answer, CReports& reports);
    void _ForgetUser();
    static void RetryTimerCallback(PVOID parameter, BOOLEAN fired);
    void _OnRetryTimer(uintptr_t generation);

    std::recursive_mutex m_lock; // guards every field below
    GUID m_localComputerId = GUID_NULL;
    std::string m_hardwareId;
    std::string m_computerName;
    DWORD m_virtualIP = 0xFFFFFFFF; // network byte order; all ones when none
    DWORD m_netmask = 0xFFFFFFFF;
    BOOL m_computerConnectAllowed = FALSE; // cleared by a refusal until the next link
    BOOL m_computerConnected = FALSE;
    CACLList m_acl;
    GUID m_userId = GUID_NULL;
    std::string m_userName;
    std::string m_password; // never traced
    BOOL m_signedIn = FALSE;
    std::string m_serverSoftwareVersion;
    BYTE m_serverProtocolVersion = 0;
    DWORD m_serverValue1 = 0;
    DWORD m_serverValue2 = 0;
    std::string m_feature; // stays empty
    std::string m_clientMessageId;
    std::string m_clientMessageType;
    std::string m_clientMessage;
    std::string m_customTimestamp;
    std::string m_packetFilter;
    BOOL m_requestInFlight = FALSE; // a connect or sign-in is outstanding
    // Counts every change of the stored credentials; a sign-in request keeps the
    // count it was sent with, so its answer is known to be for credentials that
    // were replaced (or dropped) while it was out.
    DWORD m_credentialSerial = 0;
    DWORD m_signInSerial = 0;
    ILocalComputerCallback* m_callback = nullptr;
    // Each link is an epoch: requests carry it in their context, so a
    // completion that belongs to an earlier link is recognised and ignored.
    DWORD m_epoch = 1;
    BOOL m_closing = FALSE; // being released: no new request
    SendFunction m_send;
    HANDLE m_timerQueue = nullptr; // the retry timer's queue
    HANDLE m_retryTimer = nullptr; // one-shot; set while a retry waits
    uintptr_t m_retryGeneration = 0; // names the armed retry (the timer's parameter)
    DWORD m_retryMinMs = 1000;
    DWORD m_retryMaxMs = 10000;
    DWORD m_retryDelayMs = 1000; // the next retry's delay
};
