// Test parts of the P2P transport tests: a session that records what the
// transport reports, an in-memory bridge, a link that joins two of them with
// seeded faults, and chunk builders. Everything runs on the virtual clock.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "P2PTransport.h"
#include "VirtualP2PClock.h"

// ---- chunks ---------------------------------------------------------------------

inline std::vector<BYTE> MakeChunk(const TLPHEADER& h, const std::vector<BYTE>& payload = {})
{
    // The header is packed at the front, with the payload right after it. The copy is skipped for
    // an empty payload, whose data() may be null.
    std::vector<BYTE> bytes(TLP_HEADER_SIZE + payload.size());
    PackTlpHeader(h, bytes.data());
    if (!payload.empty()) memcpy(bytes.data() + TLP_HEADER_SIZE, payload.data(), payload.size());
    return bytes;
}

// Fills only the data fields; value initialization leaves every other header field, such as wordA
// to wordC, at zero.
inline TLPHEADER DataHeader(DWORD blobId, uint64_t offset, uint64_t size, DWORD length, DWORD flags = 0)
{
    TLPHEADER h{};
    h.blobId = blobId;
    h.offset = offset;
    h.size = size;
    h.payloadLength = length;
    h.flags = flags;
    return h;
}

// Reads the header from the front of bytes, which must hold at least TLP_HEADER_SIZE bytes.
inline TLPHEADER HeaderOf(const std::vector<BYTE>& bytes)
{
    TLPHEADER h;
    UnpackTlpHeader(bytes.data(), &h);
    return h;
}

// ---- the recording session ------------------------------------------------------------

struct ReceiveEvent {
    HRESULT hr;
    std::vector<BYTE> data;
    // present is the number of bytes in data; total is reported alongside it unchanged.
    DWORD present;
    DWORD total;
};
// Also used for the session's transport errors, with other meanings for its fields (see errors).
struct SendEvent {
    HRESULT hr;
    DWORD blobId;
    uint64_t sent;
    uint64_t total;
};
struct ChangeEvent {
    DWORD kind, type, flags;
};
struct ConnectFailedEvent {
    DWORD kind, type, defaultKind;
    HRESULT hr;
};

// The session's events go to a recorder of their own: the transport's bridge
// sink and the session sink share operation names.
class CTestSession : public CP2PTransport {
public:
    class CRecorder : public CP2PTransportEventSink {
    public:
        void OnReceive(HRESULT hr, const BYTE* data, DWORD present, DWORD total) override
        {
            // A null data pointer is recorded as empty; otherwise present bytes are copied, so the
            // record stays valid after the call returns.
            received.push_back({hr, data ? std::vector<BYTE>(data, data + present) : std::vector<BYTE>(), present,
                                total});
            // Lets a test act from inside a delivery, while the transport is still in its receive
            // path.
            if (onReceive) onReceive();
        }
        void OnSend(HRESULT hr, DWORD blobId, uint64_t sent, uint64_t total) override
        {
            sends.push_back({hr, blobId, sent, total});
        }
        void OnTransportChange(DWORD kind, DWORD type, DWORD flags) override { changes.push_back({kind, type, flags}); }
        void OnBridgeConnectFailed(DWORD kind, DWORD type, DWORD defaultKind, HRESULT hr) override
        {
            connectFailed.push_back({kind, type, defaultKind, hr});
            if (onConnectFailed) onConnectFailed();
        }
        void OnListening(DWORD low, DWORD high, const P2PEndpointList& l) override
        {
            // Only the endpoint count is kept, not the endpoints.
            listening.push_back({low, high, l.size()});
        }
        // These four notifications are only counted, all in one counter.
        void OnConnectingEndpoints(const P2PEndpointList&, WORD) override { ++natEvents; }
        void OnUpdatedListeningEndpoints(const P2PEndpointList&) override { ++natEvents; }
        void OnListenerConnectorSwitch() override { ++natEvents; }
        void OnUDPSwitchListeningEndpoints(const P2PEndpointList&) override { ++natEvents; }
        void OnSessionClosed(DWORD sessionId) override { closed.push_back(sessionId); }

        std::vector<ReceiveEvent> received;
        std::vector<SendEvent> sends;
        std::vector<ChangeEvent> changes;
        std::vector<ConnectFailedEvent> connectFailed;
        std::vector<std::tuple<DWORD, DWORD, size_t>> listening;
        std::vector<DWORD> closed;
        int natEvents = 0;
        std::function<void()> onReceive;
        std::function<void()> onConnectFailed; // as a session's failure steps, which may close bridges
    };

    // The session reports to its own recorder, with the null GUID.
    CTestSession() { Initialize(&recorder, &GUID_NULL, nullptr); }

    void OnTransportError(HRESULT hr, DWORD cookie, DWORD blobId, DWORD) override
    {
        // Stored in a SendEvent: sent is always 0 and total holds the cookie.
        errors.push_back({hr, blobId, 0, cookie});
    }
    // Fixed answers: direct transport is refused, requests always return S_OK, and setup is never
    // pending.
    BOOL IsDirectTransportAllowed(DWORD) override { return FALSE; }
    HRESULT RequestDirectAndOrSecureTransport(DWORD) override { return S_OK; }
    BOOL IsTransportSetupPending() override { return FALSE; }

    CRecorder recorder;
    std::vector<SendEvent> errors; // hr, blob id, -, cookie
};

// ---- the in-memory bridge ----------------------------------------------------------------

class CMemoryBridge : public CP2PTransportBridge {
public:
    // Coolness defaults to 75; it is reported as baseCoolness in GetBridgeInfo.
    CMemoryBridge(DWORD id, CP2PTransportBridgeEventSink* sink, DWORD coolness = 75)
        : CP2PTransportBridge(id, sink), m_coolness(coolness)
    {
    }
    HRESULT Construct() override { return S_OK; }
    HRESULT Start() override { return S_OK; }
    // Dropping the sink silences Deliver, ReportState and OnSent completions already posted, since
    // each checks m_pSink when it runs.
    void Close() override
    {
        closed = true;
        m_pSink = nullptr;
    }
    HRESULT Send(const BYTE* chunk, size_t length, DWORD blobId) override
    {
        // After Close every send fails. Otherwise the chunk is recorded, handed to onSend (the
        // link), and completed later.
        if (closed) return E_FAIL;
        std::vector<BYTE> bytes(chunk, chunk + length);
        sent.push_back(bytes);
        if (onSend) onSend(bytes);
        if (completeSends && clock)
            clock->Post(0, [this, bytes, blobId] {
                if (m_pSink) m_pSink->OnSent(sendResult, m_bridgeId, bytes.data(), bytes.size(), blobId);
            });
        return S_OK;
    }
    HRESULT GetBridgeInfo(P2PBRIDGEINFO* info) override
    {
        // A null info pointer is rejected; the values below are fixed for every memory bridge.
        if (!info) return CV_HR(0x80000005);
        info->bridgeId = m_bridgeId;
        info->kind = P2P_BRIDGE_KIND_DIRECT;
        info->type = P2P_BRIDGE_TYPE_TCP;
        info->baseCoolness = m_coolness;
        info->maxChunkSize = 1400;
        info->window = 5600;
        info->defaultRtt = 200;
        info->reserved = 0;
        return S_OK;
    }
    BOOL IsReadyToSend() override { return ready; }

    // What the peer side hands this bridge: reported to its sink as received.
    void Deliver(const std::vector<BYTE>& bytes, DWORD appId = 0)
    {
        // Reaches the sink only while the bridge is open and still has one.
        if (!closed && m_pSink) m_pSink->OnReceived(S_OK, m_bridgeId, bytes.data(), bytes.size(), appId);
    }
    void ReportState(EBridgeState state, HRESULT hr = S_OK, DWORD flags = 0)
    {
        if (m_pSink) m_pSink->OnTransportBridgeStateChange(m_bridgeId, state, hr, flags);
    }

    // Set by CMemoryLink; without a clock, sends are never reported as sent.
    CVirtualP2PClock* clock = nullptr;
    std::atomic<bool> closed{false}; // read by a tunnel thread detaching the socket
    bool ready = true;
    bool completeSends = true; // report every chunk as sent (OnSent) on the next step
    // The result every posted OnSent reports.
    HRESULT sendResult = S_OK;
    std::vector<std::vector<BYTE>> sent;
    std::function<void(const std::vector<BYTE>&)> onSend;

private:
    DWORD m_coolness;
};

// ---- two bridges joined, with faults -------------------------------------------------------

struct LinkFaults {
    // Probabilities, tested in this order against one draw. Example: drop 0.1, duplicate 0.1, draw
    // 0.15; 0.15 is not below 0.1, 0.05 is below 0.1, so the chunk is duplicated.
    double drop = 0, duplicate = 0, reorder = 0, delay = 0; // per chunk and direction
    // Drops only the first ACK seen for each wordA value; later ACKs with that value pass.
    bool dropEveryAckOnce = false;
};

// Carries every chunk a bridge sends to the bridge on the other side after a
// base latency; once faults are enabled a seeded generator decides per chunk
// and direction: drop, duplicate, hold back until after the next chunk, or
// delay by 0-3 s.
class CMemoryLink {
public:
    // The base latency in virtual ms of every chunk.
    static constexpr uint64_t kLatency = 20;
    static constexpr uint64_t kMaxDelay = 3000;

    // Each bridge's sends are routed to Carry with its side index, and both bridges get the clock.
    // The handlers capture this, so the link must outlive the bridges' sends.
    CMemoryLink(CVirtualP2PClock* clock, CMemoryBridge* a, CMemoryBridge* b, uint32_t seed)
        : m_clock(clock), m_rng(seed)
    {
        m_side[0].bridge = a;
        m_side[1].bridge = b;
        a->clock = b->clock = clock;
        a->onSend = [this](const std::vector<BYTE>& c) { Carry(0, c); };
        b->onSend = [this](const std::vector<BYTE>& c) { Carry(1, c); };
    }

    void EnableFaults(const LinkFaults& f) { m_faults = f; m_enabled = true; }
    // From now on, chunks already in flight are discarded on arrival, and new ones are counted in
    // dropped.
    void Cut() { m_cut = true; }
    int dropped = 0;

private:
    // holding is true while held keeps back a chunk for reordering.
    struct CSide {
        CMemoryBridge* bridge;
        bool holding = false;
        std::vector<BYTE> held;
    };

    void DeliverLater(int to, std::vector<BYTE> bytes, uint64_t delay)
    {
        CMemoryBridge* dest = m_side[to].bridge;
        // A pointer to m_cut is captured so a Cut after posting still stops the delivery; the link
        // must outlive its queued events.
        bool* cut = &m_cut;
        m_clock->Post(delay, [dest, bytes = std::move(bytes), cut] {
            if (!*cut) dest->Deliver(bytes);
        });
    }

    void Carry(int from, const std::vector<BYTE>& bytes)
    {
        int to = 1 - from;
        if (s_debug) {
            TLPHEADER d = HeaderOf(bytes);
            fprintf(stderr, "%llu %c->: blob %u off %llu size %llu len %u flags 0x%x A %u B %u C %llu\n",
                    (unsigned long long)m_clock->Elapsed(), from ? 'B' : 'A', d.blobId, (unsigned long long)d.offset,
                    (unsigned long long)d.size, d.payloadLength, d.flags, d.wordA, d.wordB, (unsigned long long)d.wordC);
        }
        if (m_cut) {
            ++dropped;
            return;
        }
        // Without faults every chunk arrives after kLatency, in sending order.
        if (!m_enabled) {
            DeliverLater(to, bytes, kLatency);
            return;
        }
        TLPHEADER h = HeaderOf(bytes);
        // insert().second is true only the first time a wordA value is seen.
        if (m_faults.dropEveryAckOnce && h.flags == TLP_ACK && m_ackedOnce.insert(h.wordA).second) {
            ++dropped;
            return;
        }
        std::uniform_real_distribution<double> u(0, 1);
        CSide& side = m_side[from];
        // One uniform draw in [0, 1) decides the chunk; each branch subtracts the band before it.
        double r = u(m_rng);
        std::vector<std::vector<BYTE>> out;
        uint64_t delay = kLatency;
        if (r < m_faults.drop) {
            ++dropped;
            if (s_debug) fprintf(stderr, "   dropped\n");
        } else if ((r -= m_faults.drop) < m_faults.duplicate) {
            out.push_back(bytes);
            out.push_back(bytes);
        } else if ((r -= m_faults.duplicate) < m_faults.reorder && !side.holding) {
            side.holding = true;
            side.held = bytes;
            // Released after the next chunk, or after the longest delay.
            std::vector<BYTE>* held = &side.held;
            bool* holding = &side.holding;
            // Fires after kMaxDelay. If a later chunk has already released the held one, holding
            // is false and nothing is sent.
            m_clock->Post(kMaxDelay, [this, to, held, holding] {
                if (*holding) {
                    *holding = false;
                    DeliverLater(to, *held, 0);
                }
            });
            return;
        } else if ((r -= m_faults.reorder) < m_faults.delay) {
            // The delay ranges from 20 to 3020 virtual ms.
            delay = kLatency + std::uniform_int_distribution<uint64_t>(0, kMaxDelay)(m_rng);
            out.push_back(bytes);
        } else {
            out.push_back(bytes);
        }
        for (auto& b : out) DeliverLater(to, b, delay);
        // The held chunk follows the next forwarded chunk with the same delay. Posted later, it
        // runs after that chunk at the same due time, which completes the reordering.
        if (side.holding && !out.empty()) {
            side.holding = false;
            DeliverLater(to, side.held, delay);
        }
    }

    // CV_LINK_DEBUG=1 prints every chunk the link carries.
    static inline const bool s_debug = getenv("CV_LINK_DEBUG") != nullptr;
    CVirtualP2PClock* m_clock;
    // Seeded in the constructor, so one seed always yields the same fault sequence.
    std::mt19937 m_rng;
    CSide m_side[2];
    LinkFaults m_faults;
    bool m_enabled = false;
    bool m_cut = false;
    // The wordA values whose first ACK was already dropped.
    std::set<DWORD> m_ackedOnce;
};
