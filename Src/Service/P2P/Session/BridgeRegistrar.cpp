/*
 * Keeps the table of bridge kinds and the list of live bridges behind one process-wide recursive
 * mutex, which CLock takes in each public member. It also chooses a bridge kind for a peer.
 * SelectBestBridge walks the peer's offered names with GetNextToken and looks each one up through
 * the locked accessors. It then tries the kind's predicate for both role assignments, using the
 * local and remote UDP NAT types, and the highest positive total wins. The destructor closes the
 * live bridges, and a bridge may call back into RemoveBridgeInstance under the same lock.
 */
#include "BridgeRegistrar.h"

#include <algorithm>

#include "GetNextToken.h"
#include "LocalIPv6.h"
#include "P2PTrace.h"
#include "TransportBridge.h"

namespace {

// Guards the registrar's fields; recursive, so a bridge that leaves the live
// list while the destructor closes it does not deadlock.
pthread_mutex_t g_registrarLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// These are the characters trimmed from the ends of the built list; the list itself only separates
// names with single spaces.
const char kBlanks[] = " \t\f\v\n\r";

} // namespace

CP2PBridgeRegistrar::CLock::CLock() { pthread_mutex_lock(&g_registrarLock); }
CP2PBridgeRegistrar::CLock::~CLock() { pthread_mutex_unlock(&g_registrarLock); }

CP2PBridgeRegistrar::CP2PBridgeRegistrar() = default;

CP2PBridgeRegistrar::~CP2PBridgeRegistrar()
{
    CLock lock;
    // Close may come back to RemoveBridgeInstance: work on a copy.
    std::vector<CP2PTransportBridge*> bridges;
    // After the swap m_bridges is empty, so a RemoveBridgeInstance reached from Close finds
    // nothing to erase and never changes the copy being walked.
    bridges.swap(m_bridges);
    for (CP2PTransportBridge* bridge : bridges)
        if (bridge) bridge->Close();
    m_bridges.clear();
    m_registrations.clear();
}

HRESULT CP2PBridgeRegistrar::RegisterBridge(const std::string& name, P2PBridgeFactory factory,
                                            P2PScenarioPredicate predicate, int baseCoolness)
{
    CLock lock;
    auto it = m_registrations.find(name);
    // Erasing frees the first record as well, so after a duplicate neither registration remains.
    if (it != m_registrations.end()) {
        m_registrations.erase(it);
        P2PTrace("%s@%p: %s registered twice, dropped", "CP2PBridgeRegistrar::RegisterBridge", this, name.c_str());
        return E_FAIL;
    }
    std::unique_ptr<Registration> record(new (std::nothrow) Registration{factory, predicate, baseCoolness});
    if (!record) return E_OUTOFMEMORY;
    m_registrations.emplace(name, std::move(record));
    return S_OK;
}

std::string CP2PBridgeRegistrar::GetBridgeList()
{
    CLock lock;
    std::string list;
    for (const auto& entry : m_registrations) {
        list += entry.first;
        list += ' ';
    }
    // Example: names r302 and r303 build "r302 r303 ", and the trim drops the trailing blank. An
    // empty table gives an empty string.
    const size_t first = list.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    const size_t last = list.find_last_not_of(kBlanks);
    return list.substr(first, last - first + 1);
}

const CP2PBridgeRegistrar::Registration* CP2PBridgeRegistrar::_Find(const std::string& name) const
{
    auto it = m_registrations.find(name);
    return it == m_registrations.end() ? nullptr : it->second.get();
}

P2PBridgeFactory CP2PBridgeRegistrar::GetBridgeFactory(const std::string& name)
{
    CLock lock;
    const Registration* record = _Find(name);
    return record ? record->factory : nullptr;
}

P2PBridgeFactory CP2PBridgeRegistrar::GetBridgeFactory(const char* name)
{
    // A null name counts as unregistered, so no std::string is built from null.
    return name ? GetBridgeFactory(std::string(name)) : nullptr;
}

P2PScenarioPredicate CP2PBridgeRegistrar::GetScenarioPredicate(const std::string& name)
{
    CLock lock;
    const Registration* record = _Find(name);
    return record ? record->predicate : nullptr;
}

int CP2PBridgeRegistrar::GetBaseCoolness(const std::string& name)
{
    CLock lock;
    const Registration* record = _Find(name);
    return record ? record->baseCoolness : -1;
}

void CP2PBridgeRegistrar::AddBridgeInstance(CP2PTransportBridge* bridge)
{
    CLock lock;
    m_bridges.push_back(bridge);
}

void CP2PBridgeRegistrar::RemoveBridgeInstance(CP2PTransportBridge* bridge)
{
    CLock lock;
    auto it = std::find(m_bridges.begin(), m_bridges.end(), bridge);
    if (it != m_bridges.end()) m_bridges.erase(it);
}

HRESULT SelectBestBridge(BOOL fPeerV1, std::string* pBridgeName, BOOL* pfListener, EConnectionType remoteUdpNatType,
                         EConnectionType remoteTcpNatType, const std::string& remoteIPv6,
                         const std::string& offeredBridges, const std::string& remoteNetId)
{
    (void)remoteTcpNatType; // the TCP NAT types take no part in the choice
    if (!pBridgeName || !pfListener) return E_POINTER;

    // IPv6 counts only when the peer sent an address and this host has one too.
    const BOOL fUsingIPv6 = !remoteIPv6.empty() && !ReadLocalIPv6Address().empty();
    // Equal public addresses mean both sit behind one NAT; "0" is no address.
    const BOOL fSameNetwork = remoteNetId != "0" && GetLocalNetId() == remoteNetId;
    const EConnectionType local = GetLocalUDPNatType();
    const EConnectionType remote = remoteUdpNatType;

    CP2PBridgeRegistrar* registrar = CP2PBridgeRegistrar::GetInstance();
    std::string chosen;
    BOOL fListener = FALSE;
    // Because best starts at 0, a kind whose base plus modifier is zero or below is never chosen.
    int best = 0;
    int pos = 0;
    for (std::string name = GetNextToken(offeredBridges, " ", &pos); !name.empty();
         name = GetNextToken(offeredBridges, " ", &pos)) {
        P2PScenarioPredicate predicate = registrar->GetScenarioPredicate(name);
        if (!predicate) continue; // a kind this side does not build
        const int base = registrar->GetBaseCoolness(name);

        // This side listening first: a tie keeps it.
        for (const BOOL fThisListens : {TRUE, FALSE}) {
            const EConnectionType listener = fThisListens ? local : remote;
            const EConnectionType connector = fThisListens ? remote : local;
            int modifier = 0;
            // Only the NAT types and the same-network and IPv6 flags vary here; the UPnP and
            // firewall flags are always passed as FALSE.
            if (!predicate(fPeerV1, listener, FALSE, FALSE, connector, FALSE, FALSE, fSameNetwork, fUsingIPv6,
                           &modifier))
                continue;
            const int nTotalCoolness = base + modifier;
            // The strict comparison keeps the first of equal totals. Example: r302 with base 10
            // and modifier 0 while listening, then r303 with base 8 and modifier 2, also totalling
            // 10, leaves r302 chosen with this side listening.
            if (best < nTotalCoolness) {
                chosen = name;
                fListener = fThisListens;
                best = nTotalCoolness;
            }
        }
    }
    if (chosen.empty()) return P2P_E_NO_BRIDGE;
    P2PTrace("%s: chose %s, listening %d", "SelectBestBridge", chosen.c_str(), fListener);
    *pBridgeName = chosen;
    *pfListener = fListener;
    return S_OK;
}
