// The messages of protocol type PT_COMPUTER (3): tunnelled frames, tunnel
// signalling, routed and broadcast data, ACLs, computer notifications and the
// keep-alive ping and pong.
#pragma once

#include "BroadcastData.h"
#include "ComputerCloseNotification.h"
#include "ComputerOpenNotification.h"
#include "ComputerOpenNotificationNew.h"
#include "ComputerProt_SetComputerACL.h"
#include "EmptyRequest.h"
#include "HandShake.h"
#include "PeerData.h"
#include "RoutedNotification.h"
#include "SwitchChannel.h"
#include "UserACLUpdate.h"
