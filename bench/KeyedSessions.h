// Two crypto sessions keyed with each other once, as both ends of a tunnel are
// after their key exchange: what one encrypts the other decrypts. Made at
// first use, for the program's life.
#pragma once

#include "CryptoSession.h"

struct KeyedSessions {
    CCryptoSession a, b;
    KeyedSessions()
    {
        a.Initialize();
        b.Initialize();
        a.ComputeSessionKey(reinterpret_cast<const char*>(b.OwnDHPubKey().Data()));
        b.ComputeSessionKey(reinterpret_cast<const char*>(a.OwnDHPubKey().Data()));
    }
};

inline KeyedSessions& Keys()
{
    static KeyedSessions* keys = new KeyedSessions;
    return *keys;
}
