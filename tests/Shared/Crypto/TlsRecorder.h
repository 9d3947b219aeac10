// A link stand-in for a TLS connector: records what the connector tells it
// (ciphertext to send, the handshake's end, plaintext, the link's end), and
// feeds bytes to a connector.
#pragma once

#include <string>
#include <vector>

#include "OSSLConnector.h"

struct Recorder : IOSSLConnectorCallback {
    std::vector<std::string> events; // "E" ciphertext, "C" connected, "D" plaintext, "S" shutdown
    std::string wire;                // ciphertext not yet delivered to the other side
    std::string plain;               // all plaintext received
    int encryptedCalls = 0, connects = 0, shutdowns = 0;

    void OSSLCallback_OnSSLConnect() override
    {
        events.push_back("C");
        ++connects;
    }
    void OSSLCallback_OnDataEncrypted(BYTE* data, DWORD length) override
    {
        events.push_back("E");
        ++encryptedCalls;
        wire.append(reinterpret_cast<char*>(data), length);
    }
    void OSSLCallback_OnDataDecrypted(BYTE* data, DWORD length) override
    {
        events.push_back("D");
        plain.append(reinterpret_cast<char*>(data), length);
    }
    void OSSLCallback_OnShutdown() override
    {
        events.push_back("S");
        ++shutdowns;
    }
    std::string Take()
    {
        std::string s;
        s.swap(wire);
        return s;
    }
};

inline HRESULT Feed(IOSSLConnector* c, const std::string& bytes)
{
    return c->Decrypt(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
}
inline HRESULT Send(IOSSLConnector* c, const std::string& text)
{
    return c->Encrypt(reinterpret_cast<const BYTE*>(text.data()), text.size());
}

