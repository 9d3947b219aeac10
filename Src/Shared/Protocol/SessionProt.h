// The messages of protocol type PT_SESSION (1): computer connect, user sign-in
// and sign-out with their answers.
#pragma once

#include "ComputerConnect.h"
#include "ComputerConnectResponse.h"
#include "SimpleStatusResponse.h"
#include "UserSignIn.h"
#include "UserSignInResponse.h"
#include "UserSignOut.h"
