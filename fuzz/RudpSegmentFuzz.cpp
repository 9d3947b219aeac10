// Fuzz target: reliable-UDP datagrams as a bridge's socket reads them. The
// first byte picks the role (bit 0: listening socket) and whether our sends
// fail with an ICMP error (bit 1); the rest is a run of records
// [length][clock step in 100 ms][datagram bytes], each fed to the TCB table
// and followed by the timers that fall due. Whatever arrives, the table must
// neither crash nor hang, and the parser must agree with the header's size
// and version rule.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "RudpSegment.h"
#include "RudpTcbTable.h"
#include "Service/P2P/Transport/VirtualP2PClock.h"

namespace {

class CFuzzHost : public IRudpTcbHost, public WindowedTimerHandler {
public:
    CRudpTcbTable* table = nullptr;
    int sendErrno = 0;
    bool disconnected = false;
    int RudpSend(SOCKET, const BYTE*, size_t) override { return sendErrno; }
    int RudpConnect(SOCKET, const sockaddr*, socklen_t) override { return 0; }
    void RudpHandshakeDone(SOCKET) override {}
    void RudpDataSocketClosed(SOCKET, HRESULT) override { disconnected = true; }
    void RudpCandidateClosed(SOCKET, HRESULT, BOOL) override {}
    void RudpPeerReset() override { disconnected = true; }
    void RudpReceived(const BYTE* chunk, size_t length) override
    {
        // Echo it back, as the transport would answer.
        if (length > 0) table->Send(chunk, length, 1);
    }
    void RudpSent(HRESULT, const BYTE*, size_t, DWORD) override {}
    bool RudpBridgeDisconnected() override { return disconnected; }
    void OnTimer(UINT id, UINT, DWORD context) override { table->OnTimer(id, context); }
};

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
    CFuzzHost host;
    {
        CRudpTcbTable table(&host, &host, 3, 50000);
        host.table = &table;
        CFuzzInput in(data, size);
        BYTE mode = in.Byte();
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(4000);
        peer.sin_addr.s_addr = htonl(0xC0000207);
        const SOCKET s = 5;
        host.sendErrno = (mode & 2) ? ECONNREFUSED : 0;
        if (mode & 1)
            table.AddListening(s);
        else
            table.AddConnecting(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        while (in.RestSize() > 0) {
            size_t n = in.Byte();
            uint64_t step = in.Byte() * 100u;
            if (n > in.RestSize()) n = in.RestSize();
            table.OnDatagram(s, in.Rest(), n, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
            for (size_t i = 0; i < n; ++i) in.Byte();
            clock.Advance(step);
        }
        // Every connection ends by its own timers within bounded time.
        clock.RunUntilIdle(uint64_t(3) * 3600 * 1000);
        if (table.TcbCount() != 0 && clock.PendingCount() == 0) abort();
    }
    return 0;
}
