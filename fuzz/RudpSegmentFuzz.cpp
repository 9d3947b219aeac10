// Fuzz target: reliable-UDP datagrams as a bridge's socket reads them. The
// first byte picks the role (bit 0: listening socket), whether our sends fail
// with an ICMP error (bit 1), whether several senders call (bit 7: a listener
// with a set-up token to prove, where each record first names its sender: bits
// 0-2 one of eight addresses, bits 3-5 one of eight ports), and whether the
// peer announced the first address and the first sender's port with it (bit
// 6); the rest is a run of records [sender][length][clock step in 100 ms]
// [datagram bytes], each fed to the TCB table and followed by the timers that
// fall due. Whatever arrives, the table must neither crash nor hang, the
// parser must agree with the header's size and version rule, no caller
// becomes the data socket without its proof (its first data, delivered
// first), the callers held stay within their bound, and no datagram pushes
// out a caller from its own address (one the peer's connector may have kept)
// that acknowledged our answer, nor one within its grace unless the datagram
// is an ACK (of an answer given without a place) or comes from the peer's own
// endpoint.
//
// Initial sequence numbers are the clock times 3 here, and a listener's ISS
// for a caller is the caller's ISS + 1 (both random in the bridge), so that
// an input can acknowledge them.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzInput.h"
#include "P2PCandidates.h"
#include "P2PClock.h"
#include "RudpSegment.h"
#include "RudpTcbTable.h"
#include "Service/P2P/Transport/VirtualP2PClock.h"

namespace {

// What proves a caller in the several-senders mode.
const char kProof[] = "NONCE";
constexpr size_t kProofLength = sizeof kProof - 1;

class CFuzzHost : public IRudpTcbHost, public WindowedTimerHandler {
public:
    CRudpTcbTable* table = nullptr;
    int sendErrno = 0;
    bool disconnected = false;
    bool needsProof = false;
    bool proofDue = false; // a caller was chosen: its proof must be the next chunk delivered
    int RudpSend(SOCKET, const BYTE*, size_t) override { return sendErrno; }
    int RudpSendTo(SOCKET, const BYTE*, size_t, const sockaddr*, socklen_t) override { return sendErrno; }
    int RudpConnect(SOCKET, const sockaddr*, socklen_t) override { return 0; }
    void RudpHandshakeDone(SOCKET) override
    {
        proofDue = needsProof;
        chosen = true;
    }
    bool chosen = false; // a caller became the data socket (the others went with that)
    void RudpDataSocketClosed(SOCKET, HRESULT) override { disconnected = true; }
    void RudpCandidateClosed(SOCKET, HRESULT, BOOL) override {}
    void RudpPeerReset() override { disconnected = true; }
    void RudpReceived(const BYTE* chunk, size_t length) override
    {
        if (proofDue && (length != kProofLength || memcmp(chunk, kProof, kProofLength) != 0)) abort();
        proofDue = false;
        // Echo it back, as the transport would answer.
        if (length > 0) table->Send(chunk, length, 1);
    }
    void RudpSent(HRESULT, const BYTE*, size_t, DWORD) override {}
    bool RudpBridgeDisconnected() override { return disconnected; }
    // The peer announced the first sender's address and port (mode bit 6).
    EP2PAnnounced RudpAnnounced(const sockaddr* from, socklen_t length) override
    {
        if (!announced || length < static_cast<socklen_t>(sizeof(sockaddr_in)) || from->sa_family != AF_INET)
            return EP2PAnnounced::No;
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(from);
        if (in->sin_addr.s_addr != htonl(0xC0000207)) return EP2PAnnounced::No;
        return in->sin_port == htons(4000) ? EP2PAnnounced::Endpoint : EP2PAnnounced::Address;
    }
    bool announced = false;
    HRESULT RudpCheckProof(const BYTE* chunk, size_t length) override
    {
        if (!needsProof) return S_FALSE;
        return chunk && length == kProofLength && memcmp(chunk, kProof, kProofLength) == 0 ? S_OK : E_FAIL;
    }
    void OnTimer(UINT id, UINT, DWORD context) override { table->OnTimer(id, context); }
};

DWORD ClockIss() { return P2PGetTickCount() * 3; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RUDPHeader h;
    const BYTE* payload = nullptr;
    size_t payloadLength = 0;
    bool parsed = ParseRudpSegment(data, size, &h, &payload, &payloadLength);
    bool expected = size >= RUDP_HEADER_SIZE && data[10] == 1 && data[11] == 0;
    if (parsed != expected) abort();
    if (parsed && payloadLength != size - RUDP_HEADER_SIZE) abort();

    CVirtualP2PClock clock(0xFFFFF000u);
    CRudpTcbTable::SetInitialSequenceSourceForTest(ClockIss);
    CFuzzHost host;
    {
        CRudpTcbTable table(&host, &host, 3, 50000);
        host.table = &table;
        CFuzzInput in(data, size);
        BYTE mode = in.Byte();
        const bool callers = (mode & 0x80) != 0;
        sockaddr_in senders[64] = {};
        for (int i = 0; i < 64; ++i) {
            senders[i].sin_family = AF_INET;
            senders[i].sin_port = htons(static_cast<uint16_t>(4000 + i));
            senders[i].sin_addr.s_addr = htonl(0xC0000207 + (i & 7));
        }
        const SOCKET s = 5;
        host.sendErrno = (mode & 2) ? ECONNREFUSED : 0;
        host.needsProof = callers;
        host.announced = (mode & 0x40) != 0;
        if ((mode & 1) || callers)
            table.AddListening(s);
        else
            table.AddConnecting(s, reinterpret_cast<const sockaddr*>(&senders[0]), sizeof senders[0]);
        auto held = [&](int i) {
            return table.HasCaller(s, reinterpret_cast<const sockaddr*>(&senders[i]), sizeof senders[i]);
        };
        while (in.RestSize() > 0) {
            const int sender = callers ? in.Byte() & 63 : 0;
            const sockaddr_in& from = senders[sender];
            size_t n = in.Byte();
            uint64_t step = in.Byte() * 100u;
            if (n > in.RestSize()) n = in.RestSize();
            // The callers from the sender's address, before its datagram: those
            // that may not give way to it.
            const bool ackOnly = n >= RUDP_HEADER_SIZE && (in.Rest()[8] & 0xE0) == RUDP_FLAG_ACK;
            uint64_t before = 0;
            for (int i = 0; i < 64 && callers; ++i) {
                DWORD arrival = 0;
                if (i == sender || (i & 7) != (sender & 7) || !held(i)) continue;
                const bool acknowledged = table.CallerAcknowledged(
                    s, reinterpret_cast<const sockaddr*>(&senders[i]), sizeof senders[i], &arrival);
                const bool inGrace = P2PGetTickCount() - arrival < P2P_CANDIDATE_GRACE_MS;
                if (acknowledged || (inGrace && !ackOnly)) before |= uint64_t(1) << i;
            }
            host.chosen = false;
            table.OnDatagram(s, in.Rest(), n, reinterpret_cast<const sockaddr*>(&from), sizeof from);
            if (host.proofDue) abort(); // chosen without its proof delivered
            if (table.CallerCount(s) > P2P_MAX_CANDIDATES_IN_ALL) abort();
            const bool peersEndpoint = host.announced && sender == 0;
            for (int i = 0; i < 64 && !host.chosen && !peersEndpoint; ++i)
                if ((before >> i & 1) && !held(i)) abort(); // pushed out by a call from its own address
            for (size_t i = 0; i < n; ++i) in.Byte();
            clock.Advance(step);
        }
        // Every connection ends by its own timers within bounded time.
        clock.RunUntilIdle(uint64_t(3) * 3600 * 1000);
        if (table.TcbCount() != 0 && clock.PendingCount() == 0) abort();
    }
    CRudpTcbTable::SetInitialSequenceSourceForTest(nullptr);
    return 0;
}
