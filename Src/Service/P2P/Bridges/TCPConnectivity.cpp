/*
 * Scores how well a TCP connection suits the listener's and connector's NAT situations under the
 * chosen protocol version. Every function here returns TRUE, and each writes its score to
 * *pnCoolnessModifier only when that pointer is non-null.
 */
#include "TCPConnectivity.h"

BOOL TcpSupportsConnectivityScenarioV1(EConnectionType eConnectionListener, BOOL fUPnPNatListener,
                                       EConnectionType, BOOL fUPnPNatConnecter, int* pnCoolnessModifier)
{
    int modifier = 0;
    // Version 1 never reads the connector's NAT type. A UPnP listener scores -10 only when the
    // connector lacks UPnP, so with UPnP on both sides the NAT-type switch decides, giving -17 for
    // a port-restricted listener.
    if (eConnectionListener == eDirect) {
        modifier = 0;
    } else if (fUPnPNatListener && !fUPnPNatConnecter) {
        modifier = -10;
    } else {
        switch (eConnectionListener) {
        case eIPRestricted: modifier = -15; break;
        case ePortRestricted: modifier = -17; break;
        case eSymmetric: modifier = -19; break;
        case eISALike: modifier = -21; break;
        default: modifier = -25; break;
        }
    }
    if (pnCoolnessModifier) *pnCoolnessModifier = modifier;
    return TRUE;
}

BOOL TcpSupportsConnectivityScenarioV0(EConnectionType eConnectionListener, BOOL fUPnPNatListener, BOOL fICFListener,
                                       EConnectionType eConnectionConnector, BOOL fSameNetwork, BOOL fUsingIPv6,
                                       int* pnCoolnessModifier)
{
    int modifier = 0;
    // The firewall penalty comes first and the empty branches keep it. The UPnP branch nets -10
    // either way (-15 + 5 with the firewall, -10 without), and the last branch overwrites
    // everything with -70.
    if (fICFListener) modifier -= 15;
    if (eConnectionListener == eDirect) {
    } else if (eConnectionListener == eISALike && eConnectionConnector == eISALike) {
    } else if (fSameNetwork) {
    } else if (fUPnPNatListener) {
        modifier += fICFListener ? 5 : -10;
    } else if (fUsingIPv6) {
        modifier -= 12;
    } else {
        modifier = -70;
    }
    if (pnCoolnessModifier) *pnCoolnessModifier = modifier;
    return TRUE;
}

BOOL TcpSupportsConnectivityScenario(BOOL fV1, EConnectionType eConnectionListener, BOOL fUPnPNatListener,
                                     BOOL fICFListener, EConnectionType eConnectionConnector, BOOL fUPnPNatConnecter,
                                     BOOL, BOOL fSameNetwork, BOOL fUsingIPv6, int* pnCoolnessModifier)
{
    // fICFConnector is accepted but neither version reads it.
    if (fV1)
        return TcpSupportsConnectivityScenarioV1(eConnectionListener, fUPnPNatListener, eConnectionConnector,
                                                 fUPnPNatConnecter, pnCoolnessModifier);
    return TcpSupportsConnectivityScenarioV0(eConnectionListener, fUPnPNatListener, fICFListener,
                                             eConnectionConnector, fSameNetwork, fUsingIPv6, pnCoolnessModifier);
}
