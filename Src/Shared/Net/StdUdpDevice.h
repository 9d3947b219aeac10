// CStdUdpDevice: one UDP socket already bound and connected to its one peer (the
// P2P transport's UDP bridge makes it), the thread that reads its datagrams, and a
// serialised, bounded send. Datagrams, the start and the end of the device go up
// through three pure upcalls on the receive thread; it knows nothing of packets.
//
// Life and threads as CStdTcpDevice: reference counted through the virtual
// AddRef/Release, the receive thread holds a reference until it has reported
// SocketDevice_OnClose (exactly once), any thread may send and close.
//
// Datagram rules: an empty datagram carries nothing and is ignored (it is not the
// end of the link: UDP has no end); a datagram bigger than the receive buffer is
// dropped whole, never cut.
#pragma once

#include "SocketCore.h"

class CStdUdpDevice : public CSocketDevice {
public:
    // The largest datagram taken: a CNetData of at most 2048 bytes.
    static constexpr DWORD kMaxDatagram = 2048;
    // Datagrams taken per read on a busy socket.
    static constexpr unsigned kReadBatch = 32;

    // Adopts a bound and connected UDP socket (owned from now on, also on failure).
    HRESULT SocketDevice_Accept(CIOCP* iocp, SOCKET s);
    // Sends one datagram; a failure closes the device.
    HRESULT SocketDevice_Send(const BYTE* data, DWORD size);
    // Sends count datagrams (at most CDeviceSocket::DATAGRAM_BATCH) in order,
    // in as few system calls as the socket allows; sent, when given, gets how
    // many the socket took. A failure closes the device.
    HRESULT SocketDevice_SendDatagrams(const iovec* datagrams, unsigned count, unsigned* sent = nullptr);

private:
    HRESULT _SetSocketOptions(SOCKET s);
    void _ThreadProc() override;
    // The receive thread's work, through the rule for no memory (MemoryStop.h).
    void _ReceiveLoop();
};
