/*
 * Picks the TCP or UDP peer socket for a connected socket; on bad arguments or another type the
 * socket is closed here and the error is returned.
 */
#include "PeerSocket.h"

HRESULT CreatePeerSocket(SOCKET socket, P2P_SOCKET_TYPE type, IPeerSocketCallback* callback, IPeerSocket** result)
{
    HRESULT hr = E_UNEXPECTED;
    if (socket == INVALID_SOCKET || !callback || !result)
        hr = E_INVALIDARG;
    else if (type == PEER_SOCKET_TCP)
        return CTcpPeerSocket::Create(nullptr, socket, callback, result);
    else if (type == PEER_SOCKET_UDP)
        return CUdpPeerSocket::Create(nullptr, socket, callback, result);
    if (socket != INVALID_SOCKET) close(socket);
    return hr;
}
