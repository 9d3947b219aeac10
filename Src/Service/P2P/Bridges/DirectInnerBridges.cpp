#include "DirectInnerBridges.h"

#include "TCPTransportBridge.h"

HRESULT CreateInnerTCPBridge(CP2PTransportBridge** ppBridge, DWORD dwBridgeId, CP2PTransportBridgeEventSink* pSink,
                             EConnectionType remoteUdpNatType, EConnectionType remoteTcpNatType, IPeerInfo* pPeerInfo,
                             const GUID* pGuid)
{
    return CTCPTransportBridge::CreateBridge(ppBridge, dwBridgeId, pSink, remoteUdpNatType, remoteTcpNatType, pPeerInfo,
                                             pGuid);
}

HRESULT CreateInnerUDPBridge(CP2PTransportBridge**, DWORD, CP2PTransportBridgeEventSink*, EConnectionType,
                             EConnectionType, IPeerInfo*, const GUID*)
{
    return E_NOTIMPL;
}

BOOL InnerTCPSupportsConnectivityScenario(BOOL fV1, EConnectionType eConnectionListener, BOOL fUPnPNatListener,
                                          BOOL fICFListener, EConnectionType eConnectionConnector,
                                          BOOL fUPnPNatConnecter, BOOL fICFConnector, BOOL fSameNetwork,
                                          BOOL fUsingIPv6, int* pnCoolnessModifier)
{
    return CTCPTransportBridge::SupportsConnectivityScenario(fV1, eConnectionListener, fUPnPNatListener, fICFListener,
                                           eConnectionConnector, fUPnPNatConnecter, fICFConnector, fSameNetwork,
                                           fUsingIPv6, pnCoolnessModifier);
}

BOOL InnerUDPSupportsConnectivityScenario(BOOL, EConnectionType, BOOL, BOOL, EConnectionType, BOOL, BOOL, BOOL, BOOL,
                                          int*)
{
    return FALSE;
}
