// UDP socket device. The receive thread reports SocketDevice_OnConnect at once,
// then passes each datagram to SocketDevice_OnReceive until the device is closed
// or the socket fails, and reports SocketDevice_OnClose (0) once.
#include "StdUdpDevice.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "FeatureSettings.h"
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
    SocketDevice_OnConnect();
    BYTE buffer[kMaxDatagram];
    bool done = false;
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
            // MSG_TRUNC returns the datagram's real length, so an oversized one is
            // seen and dropped instead of being passed on cut.
            ssize_t n = recv(s, buffer, sizeof buffer, MSG_TRUNC);
            if (n > static_cast<ssize_t>(sizeof buffer)) {
                g_TraceLog.TraceD(TRACE_DEBUG | TRACE_CAT_SOCKET, "UDP datagram of %zd bytes dropped", n);
                continue;
            }
            if (n > 0) {
                SocketDevice_OnReceive(buffer, static_cast<DWORD>(n));
                continue;
            }
            if (n == 0) continue; // an empty datagram, or the shutdown: the loop head tells
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EINPROGRESS) {
                g_TraceLog.TraceD(TRACE_DEBUG | TRACE_CAT_ALL, "Shutdown R hr=0x%x", HRESULT_FROM_ERRNO(errno));
                done = true;
            }
            break;
        }
    }
    _EndThread();
}

HRESULT CStdUdpDevice::SocketDevice_Send(const BYTE* data, DWORD size)
{
    return m_socket.Send(data, size, _SendTimeout(), true);
}

HRESULT CStdUdpDevice::SocketDevice_SendDatagrams(const iovec* datagrams, unsigned count, unsigned* sent)
{
    return m_socket.SendDatagrams(datagrams, count, _SendTimeout(), sent);
}
