/*
 * Four plain functions, each passing its arguments unchanged to a static member of
 * CTCPTransportBridge or CTrivialUDPTransportBridge and returning that member's result. Two make
 * an inner bridge, and two answer whether a connectivity scenario suits that kind of bridge.
 * Nothing is checked or changed on the way, so failures and out values are exactly the member's
 * own.
 */
#include "DirectInnerBridges.h"

#include "TCPTransportBridge.h"
#include "TrivialUDPTransportBridge.h"

// The direct bridge reaches this through _CreateInner when no test factory is set. That caller
// gives this the direct bridge as pSink and checks both the HRESULT and a null *ppBridge.
HRESULT CreateInnerTCPBridge(CP2PTransportBridge** ppBridge, DWORD dwBridgeId, CP2PTransportBridgeEventSink* pSink,
                             EConnectionType remoteUdpNatType, EConnectionType remoteTcpNatType, IPeerInfo* pPeerInfo,
                             const GUID* pGuid)
{
    return CTCPTransportBridge::CreateBridge(ppBridge, dwBridgeId, pSink, remoteUdpNatType, remoteTcpNatType, pPeerInfo,
                                             pGuid);
}

// Same as the TCP maker, for the reliable-UDP inner bridge. It is also the one used when a TCP
// direct bridge switches to UDP.
HRESULT CreateInnerUDPBridge(CP2PTransportBridge** ppBridge, DWORD dwBridgeId, CP2PTransportBridgeEventSink* pSink,
                             EConnectionType remoteUdpNatType, EConnectionType remoteTcpNatType, IPeerInfo* pPeerInfo,
                             const GUID* pGuid)
{
    return CTrivialUDPTransportBridge::CreateBridge(ppBridge, dwBridgeId, pSink, remoteUdpNatType, remoteTcpNatType,
                                                    pPeerInfo, pGuid);
}

// pnCoolnessModifier and every flag pass through untouched. The direct bridge hands these rules to
// the registrar through SupportsConnectivityScenarioTCP.
BOOL InnerTCPSupportsConnectivityScenario(BOOL fV1, EConnectionType eConnectionListener, BOOL fUPnPNatListener,
                                          BOOL fICFListener, EConnectionType eConnectionConnector,
                                          BOOL fUPnPNatConnecter, BOOL fICFConnector, BOOL fSameNetwork,
                                          BOOL fUsingIPv6, int* pnCoolnessModifier)
{
    return CTCPTransportBridge::SupportsConnectivityScenario(fV1, eConnectionListener, fUPnPNatListener, fICFListener,
                                           eConnectionConnector, fUPnPNatConnecter, fICFConnector, fSameNetwork,
                                           fUsingIPv6, pnCoolnessModifier);
}

// Used through SupportsConnectivityScenarioUDP for the direct UDP bridge's registration.
BOOL InnerUDPSupportsConnectivityScenario(BOOL fV1, EConnectionType eConnectionListener, BOOL fUPnPNatListener,
                                          BOOL fICFListener, EConnectionType eConnectionConnector,
                                          BOOL fUPnPNatConnecter, BOOL fICFConnector, BOOL fSameNetwork,
                                          BOOL fUsingIPv6, int* pnCoolnessModifier)
{
    return CTrivialUDPTransportBridge::SupportsConnectivityScenario(fV1, eConnectionListener, fUPnPNatListener,
                                                                    fICFListener, eConnectionConnector,
                                                                    fUPnPNatConnecter, fICFConnector, fSameNetwork,
                                                                    fUsingIPv6, pnCoolnessModifier);
}
