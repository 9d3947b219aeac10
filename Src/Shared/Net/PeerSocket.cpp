#include "PeerSocket.h"

HRESULT CreatePeerSocket(int type, SOCKET socket, IPeerSocketCallback* callback, IPeerSocket** result)
{
    switch (type) {
    case PEER_SOCKET_TCP:
        return CTcpPeerSocket::Create(nullptr, socket, callback, result);
    case PEER_SOCKET_UDP:
        return CUdpPeerSocket::Create(nullptr, socket, callback, result);
    default:
        if (socket != INVALID_SOCKET) close(socket);
        return E_INVALIDARG;
    }
}
