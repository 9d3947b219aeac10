// The inner bridges a direct bridge wraps, behind plain functions, so that the
// direct bridge depends on their makers and rules only and tests can put fakes
// in their place (SetDirectInnerBridgeFactories).
#pragma once

#include "BridgeRegistrar.h"

// CTCPTransportBridge::CreateBridge and CTrivialUDPTransportBridge::CreateBridge.
HRESULT CreateInnerTCPBridge(CP2PTransportBridge** ppBridge, DWORD dwBridgeId, CP2PTransportBridgeEventSink* pSink,
                             EConnectionType remoteUdpNatType, EConnectionType remoteTcpNatType, IPeerInfo* pPeerInfo,
                             const GUID* pGuid);
HRESULT CreateInnerUDPBridge(CP2PTransportBridge** ppBridge, DWORD dwBridgeId, CP2PTransportBridgeEventSink* pSink,
                             EConnectionType remoteUdpNatType, EConnectionType remoteTcpNatType, IPeerInfo* pPeerInfo,
                             const GUID* pGuid);

// The scenario rules of the TCP and the reliable-UDP bridge.
BOOL InnerTCPSupportsConnectivityScenario(BOOL fV1, EConnectionType eConnectionListener, BOOL fUPnPNatListener,
                                          BOOL fICFListener, EConnectionType eConnectionConnector,
                                          BOOL fUPnPNatConnecter, BOOL fICFConnector, BOOL fSameNetwork,
                                          BOOL fUsingIPv6, int* pnCoolnessModifier);
BOOL InnerUDPSupportsConnectivityScenario(BOOL fV1, EConnectionType eConnectionListener, BOOL fUPnPNatListener,
                                          BOOL fICFListener, EConnectionType eConnectionConnector,
                                          BOOL fUPnPNatConnecter, BOOL fICFConnector, BOOL fSameNetwork,
                                          BOOL fUsingIPv6, int* pnCoolnessModifier);
