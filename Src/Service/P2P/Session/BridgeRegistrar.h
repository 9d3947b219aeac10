// CP2PBridgeRegistrar: the process-wide table of the bridge kinds this computer
// can build. Each kind, known by a short name ("r302", "r303"), has a factory,
// a scenario predicate that says whether the kind can join a listener and a
// connector in their NAT situations and how well, and a base score. The
// registrar also keeps the bridges that are alive and closes them when it goes.
//
// Created on first use, released by the P2P module when the engine stops.
// Every operation holds one recursive mutex (the one that also serialises the
// singleton's creation); SelectBestBridge takes no lock of its own.
#pragma once

#include <pthread.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NatTypes.h"
#include "Result.h"
#include "StaticSingleton.h"
#include "Types.h"

class CP2PTransportBridge;
class CP2PTransportBridgeEventSink;
class IPeerInfo;

typedef HRESULT (*P2PBridgeFactory)(CP2PTransportBridge** ppBridge, DWORD dwBridgeId,
                                    CP2PTransportBridgeEventSink* pSink, EConnectionType remoteUdpNatType,
                                    EConnectionType remoteTcpNatType, IPeerInfo* pPeerInfo, const GUID* pGuid);

// TRUE when the kind can connect the listener and the connector; it then
// writes its modifier of the base score.
typedef BOOL (*P2PScenarioPredicate)(BOOL fV1, EConnectionType eConnectionListener, BOOL fUPnPNatListener,
                                     BOOL fICFListener, EConnectionType eConnectionConnector,
                                     BOOL fUPnPNatConnecter, BOOL fICFConnector, BOOL fSameNetwork,
                                     BOOL fUsingIPv6, int* pnCoolnessModifier);

class CP2PBridgeRegistrar : public StaticSingleton<CP2PBridgeRegistrar> {
public:
    CP2PBridgeRegistrar();
    // Closes every live bridge in list order and forgets every kind.
    ~CP2PBridgeRegistrar() override;
    CP2PBridgeRegistrar(const CP2PBridgeRegistrar&) = delete;
    CP2PBridgeRegistrar& operator=(const CP2PBridgeRegistrar&) = delete;

    // S_OK for a new name. A name registered already is dropped and the result
    // is E_FAIL: a second registration leaves the name unregistered.
    HRESULT RegisterBridge(const std::string& name, P2PBridgeFactory factory, P2PScenarioPredicate predicate,
                           int baseCoolness);
    // The registered names in byte order, separated by single blanks.
    std::string GetBridgeList();
    // Null, or -1 for the score, for a name not registered.
    P2PBridgeFactory GetBridgeFactory(const std::string& name);
    P2PBridgeFactory GetBridgeFactory(const char* name);
    P2PScenarioPredicate GetScenarioPredicate(const std::string& name);
    int GetBaseCoolness(const std::string& name);

    // The live bridges (not owned), which the registrar closes when it goes.
    void AddBridgeInstance(CP2PTransportBridge* bridge);
    // Removes the first entry equal to bridge; none, nothing.
    void RemoveBridgeInstance(CP2PTransportBridge* bridge);

private:
    struct Registration {
        P2PBridgeFactory factory;
        P2PScenarioPredicate predicate;
        int baseCoolness;
    };
    struct CLock {
        CLock();
        ~CLock();
    };
    // The record of name, or null.
    const Registration* _Find(const std::string& name) const;

    // Both guarded by the registrar's mutex (CLock).
    std::map<std::string, std::unique_ptr<Registration>> m_registrations;
    std::vector<CP2PTransportBridge*> m_bridges; // not owned
};

// Chooses, among the kinds the peer offers (blank-separated, in its order),
// the one with the highest positive total of base and modifier over both role
// assignments, scored with the two UDP NAT types. S_OK with the name and
// *pfListener TRUE when this side listens; P2P_E_NO_BRIDGE when none fits.
// Among equal totals the first evaluated stays: an earlier name, and for one
// name this side listening.
HRESULT SelectBestBridge(BOOL fPeerV1, std::string* pBridgeName, BOOL* pfListener, EConnectionType remoteUdpNatType,
                         EConnectionType remoteTcpNatType, const std::string& remoteIPv6,
                         const std::string& offeredBridges, const std::string& remoteNetId);
