// CPeerMgr: the process's one peer manager behind PeerModule: one peer object
// per remote computer in a map keyed by virtual address, the unicast,
// NetworkBridge and broadcast roads from the TAP device, the dispatcher of the
// server's Pt 3 packets, the firewall, the LAN routes of NetworkBridge mode,
// and the window and timer queue of the direct tunnels.
//
// Up for one connection: only then are peers created, so no peer outlives
// its connection. The server link brings it up and down (LinkUp, LinkDown) on
// its receive thread, in order with the server's packets; without a link
// (tests, tools) Initialize and Uninitialize do. The window and the timer
// queue are made by the first Initialize and kept until the manager is
// released.
//
// Threads: Initialize, Uninitialize and OnMessage on the main thread; the
// send roads on the TAP reader thread; LinkUp, LinkDown and HandleProtNetData
// on the server link's receive thread (LinkDown also on the main thread at
// the link's release); the ACL lists are read and put in force on their own thread
// (CAclListReader); the peers and tunnels reach it from theirs. The map lock
// guards the map and the up flag only; a peer is AddRef'ed under it and called
// after it, except while it is created. Lock order: a tunnel's lock, a peer's
// lock, the map lock, the firewall's locks.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "AclListReader.h"
#include "DirectAttempts.h"
#include "FeatureSettings.h"
#include "Firewall.h"
#include "FirewallFrame.h"
#include "MsgrWndBase.h"
#include "PeerModule.h"
#include "StaticSingleton.h"
#include "TimerQueue.h"

class CPeerObj;

typedef int64_t (*PFN_PEER_CLOCK)();

// Posted to the manager's window to make a peer's direct tunnel (wParam the
// peer's address, lParam the attempt's ticket: it reaches that attempt of
// that peer object, or nothing).
constexpr UINT WM_PEER_CREATE_TUNNEL_P2P = 1124;

// Peers kept at once. A new peer beyond it takes the place of the least
// recently used peer on the relayed tunnel alone (none with a direct tunnel
// goes); when every peer has a direct tunnel, no new peer is made.
constexpr DWORD PEER_MAX_COUNT = 4096;

// Users the server named for members' addresses are kept apart from the
// peers, for the peers made there later. Only members' addresses are kept,
// so a virtual subnet of up to 65,534 hosts (a /16) always fits; a larger
// one keeps the first this many (a peer made there still takes its user
// while it lives).
constexpr DWORD PEER_NAMED_USERS_MAX = 65536;

// The back-off of direct attempts and the pacing of a member's joins are kept
// per member address as well, apart from the peer object, which goes when the
// member signs out: signing out and in between attempts would otherwise start
// each afresh. Each names the member that earned it (the user the server
// named there), so another member given the address starts afresh. Bounded as
// the named users; only addresses whose waits have grown are kept.
constexpr DWORD PEER_BACK_OFFS_MAX = 65536;

// Outside NetworkBridge mode an ARP answer arriving as broadcast data is
// taken only when it names an address this computer asked for within the
// window, as one of the last few questions; other answers there could claim
// any member's address.
constexpr size_t PEER_ARP_QUESTIONS = 16;
constexpr int64_t PEER_ARP_ANSWER_WINDOW_MS = 10000;

// Lists longer than this (computers, ACL documents, peers) are traced as one
// summary line, not a few lines per entry.
constexpr DWORD PEER_DETAILED_LIST_MAX = 16;

class CPeerMgr : public StaticSingleton<CPeerMgr>, public CMsgrWndBase {
public:
    // The roads, the window, the timer queue and the LAN routes of the
    // connection (PeerModule::Initialize); up as host hostVip too unless a
    // server link brings the manager up and down.
    HRESULT Initialize(DWORD hostVip, CMiniVector<COMPUTERPROT_ACLENTRY>* acl, PFN_SEND_TO_SERVER sendToServer,
                       PFN_WRITE_TO_HOST writeToHost, PFN_SEND_TO_SERVER sendControlToServer = nullptr);
    // The LAN routes forgotten; unless a server link brings the manager up
    // and down, down too: no new peers, every peer closed.
    void Uninitialize();
    // The answer that brings the computer up on a server link (its receive
    // thread, ahead of every packet behind the answer; PeerModule::
    // HandleComputerLink): up as host hostVip with the mask, the users named
    // and the back-offs of the link before forgotten, and the answer's list
    // handed to the lists' thread (UpdateComputerACL). So whatever the server
    // sends behind the answer, a logon, an open list, a peer's message or a
    // list, finds the manager up for this connection and takes effect in the
    // order sent. From the first LinkUp on, Initialize and Uninitialize,
    // which the main thread runs later on the link's posted reports, leave
    // the up state to the link: by then that link may have ended, or the
    // next one come up.
    void LinkUp(DWORD hostVip, DWORD netmask, CMiniVector<COMPUTERPROT_ACLENTRY>* acl);
    // The end of such a link (the thread that reports it, or the link's
    // release): down (no new peers, every peer closed, the users named and
    // the back-offs forgotten) and the link's lists dropped (DropComputerACL).
    void LinkDown();
    bool IsInitialized() const { return m_up.load(); }
    BOOL IsPromisc() const { return m_promisc.load() ? TRUE : FALSE; }
    DWORD GetHostVip() const { return m_hostVip.load(); }
    // The stream method of the last Initialize (0x100-0x104).
    DWORD GetPeerStreamMethod() const { return m_streamMethod.load(); }

    // The peer of the address with a reference for the caller: found, or
    // created while up (E_UNEXPECTED while down; E_INVALIDARG for a NULL out
    // or an address that IsPeerAddress refuses; E_OUTOFMEMORY when the map is
    // full of peers with direct tunnels). Each call counts as a use of the peer.
    HRESULT GetPeer(DWORD vip, CPeerObj** out);
    // Whether a peer may have this address. Outside NetworkBridge mode only a
    // host address of our virtual subnet other than ours: never the network
    // or broadcast address, 0.0.0.0/8, loopback, multicast or class E. In
    // NetworkBridge mode, where peers stand for LAN hosts too, any address but
    // 255.255.255.255.
    bool IsPeerAddress(DWORD vip) const;
    // Whether an IPv4 destination is for every host of the virtual subnet or
    // for a group: 255.255.255.255, the subnet's broadcast address, or
    // multicast (224.0.0.0/4).
    bool IsGroupDestination(DWORD destination) const;
    // The address in a server's or peer's text, read as a strict dotted quad;
    // 0xFFFFFFFF (which no peer has) for anything else, traced.
    static DWORD PeerAddressFromText(const std::string& text);
    // The most peers kept (PEER_MAX_COUNT; tests set less).
    void SetPeerLimit(DWORD limit) { m_peerLimit = limit; }
    // The user the server named at the address (an open list, a logon or a
    // logoff) while the link is up, whether or not a peer stands there now;
    // false when it named none or forgot it (the computer closed).
    bool GetNamedUser(DWORD vip, GUID* user);
    // The most addresses whose users are kept (PEER_NAMED_USERS_MAX; tests
    // set less).
    void SetNamedUserLimit(DWORD limit) { m_namedUserLimit = limit; }
    // The waits of the member's direct attempts while the link is up, as its
    // peer objects leave them (kept.member GUID_NULL: none named). Waits back
    // at their first are forgotten.
    void KeepBackOff(DWORD vip, const CDirectAttempts::Kept& kept);
    // The waits kept at the address for the member named there now
    // (GUID_NULL: none named); false when none are kept, or another member's.
    bool GetBackOff(DWORD vip, const GUID& named, CDirectAttempts::Kept* kept);
    // The most addresses whose back-off is kept (PEER_BACK_OFFS_MAX; tests
    // set less).
    void SetBackOffLimit(DWORD limit) { m_backOffLimit = limit; }
    // Takes the address's entry out of the map (only when it is `only`, if
    // given); out gets the map's reference or NULL. S_OK.
    HRESULT RemovePeer(DWORD vip, CPeerObj** out) { return RemovePeer(vip, nullptr, out); }
    HRESULT RemovePeer(DWORD vip, const CPeerObj* only, CPeerObj** out);
    // Closes every peer in address order. S_OK.
    HRESULT RemoveAllPeers();
    DWORD GetPeerCount();

    // ---- outbound roads (TAP reader thread) ----
    HRESULT SendHostMessage(DWORD vip, BYTE* frame, DWORD length);
    HRESULT SendHostMessagePromisc(DWORD ip, BYTE* frame, DWORD length);
    HRESULT SendBroadcastMessage(BYTE* frame, DWORD length);
    // A routed notification of this type to the peer, by the control
    // messages' road; E_INVALIDARG above 1500 bytes (nothing is cut).
    HRESULT SendRoutedMessage(DWORD vip, BYTE type, const BYTE* data, DWORD length);
    // A relayed frame or broadcast: the send-to-server function's result,
    // S_OK without one.
    HRESULT SendToServer(CNetData* packet);
    // The write-to-host function's result, S_OK without one.
    HRESULT WriteHostData(BYTE* frame, DWORD length);

    // ---- LAN routes of NetworkBridge mode ----
    // Reads LANSegment1, 2, ... of Feature.ini up to the first that fails:
    // E_INVALIDARG when LANSegment1 already fails, else S_OK.
    HRESULT LoadLanSegment();
    // The gateway peer of an address behind a peer, or 0.
    DWORD FindLanSegment(DWORD ip);
    void ClearLanSegment();

    // ---- server packets (server link's receive thread) ----
    // Dispatch by Mt; E_UNEXPECTED for a type not handled here.
    HRESULT HandleProtNetData(CNetData* packet);
    // The ACL list of a computer connect or update, handed to the lists' own
    // thread (CAclListReader) and read there; the call returns at once and the
    // rules in force stay until the list is read. Then, in one step, the
    // firewall's entries are replaced (a document that does not parse, or
    // one past the list's budget, admits nothing), every peer renews
    // its rules for the user it has, and the connection tables are cleared.
    // The documents are shared with the caller's list, not copied.
    // Lists take effect in the order they are handed over, so the server
    // link hands each over on the thread that reads it, the connect answer's
    // too (LinkUp).
    void UpdateComputerACL(CMiniVector<COMPUTERPROT_ACLENTRY>* acl);
    // The server link that brought the lists ended (its thread, in order with
    // the lists): a list of it still read or waiting is dropped, and until the
    // next connect's list is in force every user has the default rules, which
    // admit nothing, so no rule of a server that may have changed them since
    // lets a peer in. The peers go anyway at the link's end; what follows a
    // reconnect is refused only while its list is read (connections this
    // computer opens are answered all the same).
    void DropComputerACL();
    // Whether every list handed over has been read and put in force within
    // the time (tests and measurements).
    bool WaitAclListsRead(DWORD timeoutMs) { return m_aclReader.WaitIdle(timeoutMs); }
    // Tells the peer which user is signed in here (a routed Mt 101, action 2);
    // S_OK without sending when no user is.
    HRESULT SetPeerACL(DWORD peerVip);
    // A packet the peer sent inside a routed notification of type 2 (the
    // peer's receive thread): only its claim of the user signed in there, an
    // Mt 101 with action 2 naming its own address, is taken; S_FALSE for
    // anything refused (traced).
    HRESULT HandlePeerNetData(CPeerObj* peer, CNetData* packet);

    // The virtual subnet's mask (network byte order), for the broadcast
    // address of frames from peers; 0 until set.
    void SetVirtualNetmask(DWORD netmask) { m_netmask = netmask; }
    // Where the user signed in on this computer comes from (NULL: none).
    void SetUserIdFunction(PFN_GET_USER_ID getUserId) { m_getUserId = getUserId; }
    // The milliseconds the peers and tunnels time their back-off and checks
    // by: a steady clock unless a test sets its own (NULL restores it).
    void SetClock(PFN_PEER_CLOCK clock) { m_clock = clock; }
    int64_t NowMs() const;

    // Posts message 1124 for the attempt with this ticket (any thread).
    HRESULT PostCreateTunnelP2P(DWORD vip, uint32_t ticket);
    // The peer of the address with a reference, never made: NULL when none.
    CPeerObj* FindPeer(DWORD vip);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

    CFirewall& GetFirewall() { return m_firewall; }
    HANDLE GetTimerQueue() const { return m_timerQueue; }

private:
    friend class StaticSingleton<CPeerMgr>;
    CPeerMgr() = default;
    ~CPeerMgr() override;

    // Under the map lock. *evicted gets the map's reference of a peer taken
    // out to make room, for the caller to close after the lock.
    HRESULT AddPeer(DWORD vip, CPeerObj** out, CPeerObj** evicted);
    // The least recently used peer that may make room (relayed alone), or NULL.
    CPeerObj* _FindEvictable(); // under the map lock
    // Outside NetworkBridge mode an ARP request of this computer is noted,
    // so that the answer to it, which comes as broadcast data with no known
    // sender, can be told from an unasked claim (_IsArpAnswerExpected).
    void _NoteArpRequest(const BYTE* frame, DWORD length);
    bool _IsArpAnswerExpected(DWORD sender, DWORD target);
    HRESULT _RecordConnection(const FW_FRAME& info);
    HRESULT _OnRoutedMessage(CNetData* packet);
    HRESULT _OnBroadcastMessage(CNetData* packet);
    HRESULT _OnUserACLUpdate(CNetData* packet);
    HRESULT _OnComputerACLUpdate(CNetData* packet);
    // A list read whole (the ACL lists' thread): its sets in force, every
    // peer's rules renewed, the tables cleared.
    void _ApplyAclList(CAclListRead& read);
    HRESULT _OnComputerCloseNotification(CNetData* packet);
    HRESULT _OnComputerOpenNotification(CNetData* packet);
    HRESULT _OnComputerOpenNotificationNew(CNetData* packet);
    // Whether a frame of Mt 100 may reach the device: only broadcast and
    // multicast IPv4, as unicast there would skip the firewall.
    bool _IsBroadcastFrameAllowed(const BYTE* frame, DWORD length);
    // Keeps the user the server named at a member's address (named) or, for
    // a user set there by the server without naming it, replaces one named
    // before (named false). Nothing for other addresses.
    void _KeepNamedUser(DWORD vip, const GUID& user, bool named);
    void _ForgetNamedUser(DWORD vip);
    // Up for a connection as host hostVip, with nothing of the one before;
    // down: every peer closed, the users named and the back-offs forgotten.
    void _GoUp(DWORD hostVip);
    void _GoDown();

    std::atomic<DWORD> m_hostVip{0xFFFFFFFFu};
    std::atomic<DWORD> m_streamMethod{STREAM_METHOD_ENCRYPT};
    std::atomic<PFN_SEND_TO_SERVER> m_sendToServer{nullptr};        // relayed frames, broadcasts
    std::atomic<PFN_SEND_TO_SERVER> m_sendControlToServer{nullptr}; // everything else to a peer
    std::atomic<PFN_WRITE_TO_HOST> m_writeToHost{nullptr};
    std::atomic<bool> m_promisc{false};
    std::atomic<DWORD> m_netmask{0};
    std::atomic<PFN_GET_USER_ID> m_getUserId{nullptr};
    std::atomic<PFN_PEER_CLOCK> m_clock{nullptr};
    HANDLE m_timerQueue = nullptr; // made once, main thread

    std::recursive_mutex m_mapLock; // guards m_peers, m_useClock, the peers' use stamps and m_up
    std::map<DWORD, CPeerObj*> m_peers; // one reference each
    uint64_t m_useClock = 0;            // stamps each GetPeer of a peer, for the least recently used
    std::atomic<DWORD> m_peerLimit{PEER_MAX_COUNT};
    std::atomic<bool> m_up{false}; // written under m_mapLock, read anywhere
    std::atomic<bool> m_linkDriven{false}; // a server link brings the manager up and down (LinkUp)

    CFirewall m_firewall;
    // Reads the ACL lists off the link's and the main thread; stopped first
    // when the manager goes, as it reaches the firewall and the peers.
    CAclListReader m_aclReader{[this](CAclListRead& read) { _ApplyAclList(read); }};

    std::mutex m_namedLock; // guards m_namedUsers; taken alone
    std::unordered_map<DWORD, GUID> m_namedUsers; // member's address → the user the server named there
    std::atomic<DWORD> m_namedUserLimit{PEER_NAMED_USERS_MAX};

    std::mutex m_backOffLock; // guards m_backOffs; taken alone
    std::unordered_map<DWORD, CDirectAttempts::Kept> m_backOffs; // member's address → the waits of the member there
    std::atomic<DWORD> m_backOffLimit{PEER_BACK_OFFS_MAX};

    // LAN routes: subnet rows in load order, address ranges (host byte order,
    // inclusive) of which the last loaded wins, as each range overwrote the
    // earlier ones' addresses.
    struct CSubnet {
        DWORD Address, Mask, Gateway, Network;
    };
    struct CRange {
        DWORD First, Last, Gateway;
    };
    std::mutex m_lanLock; // guards m_subnets and m_ranges
    std::vector<CSubnet> m_subnets;
    std::vector<CRange> m_ranges;

    // Addresses this computer asked for by ARP lately, and when (NowMs); a
    // small ring, the oldest replaced. TAP reader thread writes, the server
    // link's thread reads.
    struct CArpQuestion {
        DWORD Address = 0;
        int64_t AskedAt = 0;
    };
    std::mutex m_arpLock; // guards m_arpQuestions and m_arpNext
    CArpQuestion m_arpQuestions[PEER_ARP_QUESTIONS];
    size_t m_arpNext = 0;

};
