// How well the TCP bridge can join a listener and a connector in their NAT
// situations. TCP is always a candidate (TRUE); only its score changes, through
// *pnCoolnessModifier (which starts at 0). The peer's protocol version picks
// the rules: version 1 rates the listener's NAT type, version 0 a few
// situations known to work and -70 for the rest.
#pragma once

#include "NatTypes.h"
#include "Types.h"

BOOL TcpSupportsConnectivityScenarioV1(EConnectionType eConnectionListener, BOOL fUPnPNatListener,
                                       EConnectionType eConnectionConnector, BOOL fUPnPNatConnecter,
                                       int* pnCoolnessModifier);
BOOL TcpSupportsConnectivityScenarioV0(EConnectionType eConnectionListener, BOOL fUPnPNatListener,
                                       BOOL fICFListener, EConnectionType eConnectionConnector, BOOL fSameNetwork,
                                       BOOL fUsingIPv6, int* pnCoolnessModifier);
// V1 when fV1, else V0.
BOOL TcpSupportsConnectivityScenario(BOOL fV1, EConnectionType eConnectionListener, BOOL fUPnPNatListener,
                                     BOOL fICFListener, EConnectionType eConnectionConnector, BOOL fUPnPNatConnecter,
                                     BOOL fICFConnector, BOOL fSameNetwork, BOOL fUsingIPv6, int* pnCoolnessModifier);
