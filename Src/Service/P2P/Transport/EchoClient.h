// CEchoClient: the process-wide keeper of this host's NAT detection results:
// the UDP and TCP NAT types and the public address the echo server saw (the
// Net ID). Created on first use with nothing detected (types 0, address 0);
// the NAT helpers read it. Detection itself (the echo exchanges that fill these
// fields) lives with the echo protocol and writes them through the setters.
//
// Main thread only: detection writes the fields on the thread that reads them.
#pragma once

#include "NatTypes.h"
#include "StaticSingleton.h"

class CEchoClient : public StaticSingleton<CEchoClient> {
public:
    CEchoClient() = default;
    ~CEchoClient() override = default;

    // Counts nothing: the singleton lives until ReleaseInstance.
    ULONG AddRef() { return 1; }
    ULONG Release() { return 1; }

    EConnectionType GetUDPNatType() const { return m_udpNatType; }
    EConnectionType GetTCPNatType() const { return m_tcpNatType; }
    // Network byte order; 0 while unknown.
    DWORD GetPublicAddress() const { return m_publicAddress; }
    WORD GetPublicPort() const { return m_publicPort; }

    // Detection sets both types at once.
    void SetUDPNatType(EConnectionType type)
    {
        m_udpNatType = type;
        m_tcpNatType = type;
    }
    void SetPublicEndpoint(DWORD address, WORD port)
    {
        m_publicAddress = address;
        m_publicPort = port;
    }
    // Sets the results as a finished detection would (for tests of the readers).
    void SetResultsForTest(EConnectionType udp, EConnectionType tcp, DWORD publicAddress)
    {
        m_udpNatType = udp;
        m_tcpNatType = tcp;
        m_publicAddress = publicAddress;
    }

private:
    EConnectionType m_udpNatType = eUnknown;
    EConnectionType m_tcpNatType = eUnknown;
    DWORD m_publicAddress = 0; // network byte order
    WORD m_publicPort = 0;     // network byte order
};
