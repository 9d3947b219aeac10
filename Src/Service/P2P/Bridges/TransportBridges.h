// Registration of the bridge kinds this computer can build, called once per
// engine start by the P2P instance (main thread).
#pragma once

#include "Result.h"
#include "Types.h"

// Registers "r302" (unless fUdpOnly) and "r303" with the bridge registrar.
HRESULT RegisterDirectBridges(BOOL fUdpOnly);
// Registers the bridge kinds this computer can build (the direct ones, as the
// UdpOnly setting says); S_OK whatever that gives.
HRESULT RegisterTransportBridges();
