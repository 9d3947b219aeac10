// CPeerObj: one remote computer of the network, keyed by its virtual IPv4
// address. It owns the tunnels to that computer (the relayed CTunnelSB made
// with it, at most one direct CTunnelP2P), picks the tunnel for each outgoing
// frame, applies the firewall to each incoming frame before the TAP device
// gets it, dispatches the routed notifications the peer sends through the
// server, and holds the user signed in there, whose access rules apply.
//
// Every decision about the direct path (start, join, drop, busy, a failed
// send or post, an end and which attempt it was, P2P off, an unencrypted
// peer) is CDirectAttempts' (DirectAttempts.h: the loop of both computers and
// the price of each decision); this object carries them out. Each attempt has
// a ticket: message 1124 carries it, so a post reaches the attempt of this
// object it was made for or nothing, and the end of a tunnel this object let
// go of is not taken for the running attempt's.
//
// Reference counted: the peer manager's map holds one reference, callers one
// each while they use it. Close ends both tunnels and takes it out of the map.
//
// Threads: OnHostMessage(Promisc) on the TAP reader thread; OnRoutedMessage
// and Close on the server link's receive thread; CreateTunnelP2P on the main
// thread; the ITunnelCallback operations on the tunnels' threads. The peer
// lock guards the tunnel pointers, state, the attempts' policy and ticket,
// closed flag and the user: a tunnel is AddRef'ed under it and called after it is released,
// and of the peer manager only its firewall is asked under it (for the rules
// of a user, which change with the user in one step).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "DirectAttempts.h"
#include "ITunnel.h"
#include "UserACL.h"

class CTunnelSB;
class CTunnelP2P;

class CPeerObj final : public ITunnelCallback {
public:
    enum : DWORD { STATE_NONE = 0, STATE_RELAYED = 1, STATE_DIRECT = 2 };

    // A peer with its relayed tunnel and one reference for the caller.
    // E_INVALIDARG for a NULL out or the address 255.255.255.255.
    static HRESULT Create(DWORD flags, DWORD hostVip, DWORD peerVip, CPeerObj** out);

    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override;
    ULONG Release() override;

    // Outgoing frames (TAP reader thread); what the tunnel does with them is
    // not reported.
    void OnHostMessage(BYTE* frame, DWORD length);
    void OnHostMessagePromisc(BYTE* frame, DWORD length);
    // A routed notification from this peer: its type and data.
    void OnRoutedMessage(BYTE type, const BYTE* data, DWORD length);
    // Makes the direct tunnel of the attempt with this ticket (main thread,
    // message 1124); S_FALSE, nothing made, when that attempt is over. Ticket
    // 0 (not a post) starts one when none is under way.
    HRESULT CreateTunnelP2P(DWORD ticket);
    // Ends both tunnels and leaves the peer manager's map; only the first call
    // does anything.
    void Close(HRESULT hr);
    // The user signed in on the peer; its access rules are loaded. The user
    // and its rules change together, under the peer lock: whoever sets the
    // user last also set the rules in force.
    HRESULT SetPeerUserId(const GUID& user);
    // The same, as the server named it (a logon, logoff or open list): from
    // then on the peer's own claims of another user are ignored.
    HRESULT SetServerUserId(const GUID& user);
    // The peer's own claim of its user: taken unless the server named another
    // user at this address (false, nothing changed). Checked and set in one
    // step, so a claim beside the server's logon never ends with the claim.
    bool ClaimPeerUserId(const GUID& user);
    // The rules of the user the peer has now, read again from the firewall
    // (after an ACL list was put in force); the user stays.
    HRESULT RenewRules();

    // ITunnelCallback
    // The running attempt's tunnel ended (OnError: whichever tunnel runs, or
    // the attempt being made).
    void OnError(HRESULT hr) override;
    void OnTunnelEnded(ITunnel* tunnel, HRESULT hr) override;
    HRESULT OnPeerMessage(BYTE* frame, DWORD length) override;
    void OnSwitchToP2P() override;
    // A frame the direct tunnel held for the reader's batch and could not
    // send: relayed, as a frame it refuses at once is.
    void OnUnsentFrame(BYTE* frame, DWORD length) override;

    DWORD GetPeerVip() const { return m_peerVip; }
    BYTE GetAclMode() const { return m_acl.GetMode(); }
    std::shared_ptr<const CAclRuleSet> GetAclRules() { return m_acl.GetRuleSet(); }
    DWORD GetState();
    BOOL IsP2PAttempted();
    BOOL HasDirectTunnel();
    BOOL IsClosed();
    GUID GetPeerUserId();
    // The waits the peer manager kept for this address (a member that signed
    // out and in between attempts): our back-off and the member's join
    // pacing. Only before the peer is shared (no lock taken).
    void ResumeBackOff(const CDirectAttempts::Kept& kept);
    // The attempts' policy as it stands (tests).
    CDirectAttempts GetAttempts();
    // Whether the peer may make room for another: open and on its relayed
    // tunnel alone. Only tries the peer lock (the peer manager asks under its
    // map lock, which comes after it): a busy peer answers false.
    bool IsEvictable();

    // When the peer manager last handed this peer out; guarded by its map lock.
    uint64_t LastUse = 0;

private:
    explicit CPeerObj(DWORD peerVip);
    ~CPeerObj();
    HRESULT Initialize(DWORD flags, DWORD hostVip);
    // The tunnel for the next outgoing frame, AddRef'ed; NULL once closed.
    // With the direct tunnel, fallback gets the relayed one (AddRef'ed) for a
    // frame the direct tunnel cannot send. Call under the peer lock.
    ITunnel* _PickTunnel(ITunnel** fallback);
    // Sends the frame and lets both tunnels go (after the lock).
    void _SendFrame(ITunnel* tunnel, ITunnel* fallback, BYTE* frame, DWORD length);
    // A direct tunnel under the manager's current address and stream method.
    HRESULT _CreateDirect(DWORD answerWaitMs, DWORD rank, CTunnelP2P** out);
    // Whether a frame may ask the policy for an attempt. Under the peer lock.
    bool _MayAttempt();
    // Posts message 1124 for the attempt; a failed post is its end. Under the
    // peer lock.
    void _PostAttemptLocked(uint32_t ticket);
    // Hands the waits to the peer manager when a failure under the lock
    // changed them. After the peer lock.
    void _KeepIfFailed();
    // What the attempt's tunnel saw. Under the peer lock.
    static CDirectAttempts::End _EndOf(CTunnelP2P* direct);
    // A tunnel's end (tunnel NULL: the current attempt's, whichever).
    void _OnDirectEnded(ITunnel* tunnel, HRESULT hr);
    // The peer's scNetActivate or late scNetActivateAnswer (Mt 98 in a routed
    // type 1) while we have no direct tunnel: joined when no attempt of ours
    // runs or is being made; else dropped. Server link's receive thread.
    void _OnSetUpWithoutTunnel(CNetData* packet);
    // Hands the back-off to the peer manager, which keeps it for the address
    // when this object goes. After the peer lock.
    void _KeepBackOff(const CDirectAttempts::Kept& kept);
    // Makes, stores and activates the direct tunnel of the attempt with this
    // ticket (no lock held on entry).
    HRESULT _StartDirect(uint32_t ticket);
    // Sets the user and the rules the firewall gives for it. Under the peer
    // lock (then the firewall's lock, then the access list's).
    HRESULT _SetUserLocked(const GUID& user);

    std::atomic<ULONG> m_refs{0};
    const DWORD m_peerVip;
    DWORD m_flags = 0;
    DWORD m_hostVip = 0;
    CUserACL m_acl;

    std::recursive_mutex m_lock; // guards the fields below
    DWORD m_state = STATE_NONE;
    CDirectAttempts m_attempts; // the direct attempts' state (the manager's clock)
    uint32_t m_directTicket = 0; // the attempt m_direct runs
    bool m_keepPending = false;  // the waits changed by a failure: hand them to the manager
    GUID m_userId = GUID_NULL;
    BOOL m_userFromServer = FALSE; // m_userId was named by the server
    CTunnelSB* m_relayed = nullptr;  // one reference
    CTunnelP2P* m_direct = nullptr;  // one reference, NULL when none
    BOOL m_closed = FALSE;
};
