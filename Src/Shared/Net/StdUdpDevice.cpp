// UDP socket device. The receive thread reports SocketDevice_OnConnect at once,
// then passes each datagram to SocketDevice_OnReceive until the device is closed
// or the socket fails, and reports SocketDevice_OnClose (0) once.
#include "StdUdpDevice.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <memory>
#include <new>

#include "FeatureSettings.h"
#include "MemoryStop.h"
#include "TraceLog.h"

HRESULT CStdUdpDevice::_SetSocketOptions(SOCKET s)
{
    int snd = GetFeatureSoSendBuf(), rcv = GetFeatureSoRecvBuf();
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) return HRESULT_FROM_ERRNO(errno);
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) return HRESULT_FROM_ERRNO(errno);
    int on = 1;
    if (ioctl(s, FIONBIO, &on) != 0) return HRESULT_FROM_ERRNO(errno);
    return S_OK;
}

HRESULT CStdUdpDevice::SocketDevice_Accept(CIOCP*, SOCKET s)
{
    if (s == INVALID_SOCKET) return E_INVALIDARG;
    if (m_socket.GetRaw() != INVALID_SOCKET) return E_UNEXPECTED;
    m_socket.Attach(s);
    HRESULT hr = _SetSocketOptions(s);
    if (FAILED(hr)) return hr;
    return _StartThread();
}

void CStdUdpDevice::_ThreadProc()
{
    // The end below runs however the link's work ends, so the link reports
    // its close and lets its reference go.
    RunOrStopForMemory("socket thread", [this] { _ReceiveLoop(); });
    _EndThread();
}

void CStdUdpDevice::_ReceiveLoop()
{
    SocketDevice_OnConnect();
    // Up to kReadBatch datagrams per system call (recvmmsg), each in a buffer
    // of its own, handed up one by one in arrival order.
    std::unique_ptr<BYTE[]> buffers(new (std::nothrow) BYTE[kReadBatch * kMaxDatagram]);
    iovec pieces[kReadBatch];
    mmsghdr messages[kReadBatch];
    for (unsigned i = 0; buffers && i < kReadBatch; i++) {
        pieces[i] = {buffers.get() + i * kMaxDatagram, kMaxDatagram};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    bool done = !buffers;
    while (!done) {
        SOCKET s = m_socket.Get();
        if (s == INVALID_SOCKET) break;
        int rc = CDeviceSocket::WaitReadable(s, 1000);
        if (rc < 0) {
            g_TraceLog.TraceD(TRACE_DEBUG | TRACE_CAT_ALL, "Shutdown hr=0x%x", rc);
            break;
        }
        if (rc == 0) continue;
        while (m_socket.Get() != INVALID_SOCKET) {
            // MSG_TRUNC gives each datagram's real length, so an oversized one
            // is seen and dropped instead of being passed on cut.
            int n = recvmmsg(s, messages, kReadBatch, MSG_TRUNC, nullptr);
            if (n > 0) {
                for (int i = 0; i < n && m_socket.Get() != INVALID_SOCKET; i++) {
                    DWORD size = messages[i].msg_len;
                    if (size > kMaxDatagram) {
                        g_TraceLog.TraceD(TRACE_DEBUG | TRACE_CAT_SOCKET, "UDP datagram of %u bytes dropped", size);
                        continue;
                    }
                    // An empty datagram carries nothing (the shutdown reads as
                    // one too: the loop head tells).
                    if (size > 0) SocketDevice_OnReceive(static_cast<BYTE*>(pieces[i].iov_base), size);
                }
                // Fewer than asked for: the socket is drained; wait rather than
                // ask again only to hear EAGAIN.
                if (static_cast<unsigned>(n) < kReadBatch) break;
                continue;
            }
            if (n == 0 || errno == EINTR) continue;
            if (errno != EAGAIN && errno != EINPROGRESS) {
                g_TraceLog.TraceD(TRACE_DEBUG | TRACE_CAT_ALL, "Shutdown R hr=0x%x", HRESULT_FROM_ERRNO(errno));
                done = true;
            }
            break;
        }
    }
}

HRESULT CStdUdpDevice::SocketDevice_Send(const BYTE* data, DWORD size)
{
    return m_socket.Send(data, size, _SendTimeout(), true);
}

HRESULT CStdUdpDevice::SocketDevice_SendDatagrams(const iovec* datagrams, unsigned count, unsigned* sent)
{
    return m_socket.SendDatagrams(datagrams, count, _SendTimeout(), sent);
}
