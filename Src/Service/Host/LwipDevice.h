// CLwipDevice: the user-mode TCP/IP device, CHost's device type 1. Instead of
// a kernel TAP interface the process holds a TCP/IP stack (LwipPort.h) on the
// virtual address, and local programs reach computers of the virtual network
// through the TCP mappings of TcpMapping.xml: for each, a listener on
// 127.0.0.1 whose connections are relayed through the stack to a fixed remote
// address and port. The service itself always runs the TAP device.
//
// TcpMapping.xml, in the install folder:
//     <tm>
//       <m lp="8080" rip="10.1.0.7" rp="80"/>
//     </tm>
// lp: local port; rip: remote IPv4 address; rp: remote port. A mapping whose
// ports are outside 1..65535, whose rip is empty or which lacks an attribute
// is skipped.
//
// Threads: all on the owner's thread (CHost's Initialize and Uninitialize).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Result.h"
#include "Types.h"

class CTcpMappingProxyServer;

constexpr char TCP_MAPPING_FILE[] = "TcpMapping.xml";

struct TCPMAPPINGITEM {
    u_short localPort = 0;
    std::string remoteAddress;
    u_short remotePort = 0;
};
typedef std::vector<TCPMAPPINGITEM> TCPMAPPINGITEMLIST;

// Reads the mappings from the text of a TcpMapping.xml into list (appended in
// file order). S_OK; S_FALSE (nothing read) for a text that is not XML or
// breaks the size or nesting limits of outside documents; E_FAIL when the root
// is not "tm".
HRESULT ParseTcpMappingText(const std::string& text, TCPMAPPINGITEMLIST& list);
// Reads the install folder's TcpMapping.xml: S_OK and no mappings when the file
// cannot be read or parsed; E_FAIL when its root is not "tm".
HRESULT _LoadTcpMappingCfg(TCPMAPPINGITEMLIST& list);

class CLwipDevice {
public:
    CLwipDevice();
    ~CLwipDevice();
    CLwipDevice(const CLwipDevice&) = delete;
    CLwipDevice& operator=(const CLwipDevice&) = delete;

    // Starts the stack (once) and the mapping servers. E_FAIL when the stack
    // does not start; else the result of the last mapping (S_OK with none).
    HRESULT Initialize(const char* address, const char* netmask, const char* gateway, const char* fourthAddress,
                       u_short port);
    // Stops the mapping servers and their relays, then the stack.
    void Uninitialize();

    HRESULT InitializeStaticTcpMappingServer();
    void UninitializeStaticTcpMappingServer();

    size_t GetServerCount() const { return m_servers.size(); }

private:
    std::string m_address;
    std::string m_netmask;
    std::string m_gateway;
    std::string m_fourthAddress; // kept, not used
    u_short m_port = 0;          // kept, not used
    bool m_stackStarted = false;
    std::vector<std::unique_ptr<CTcpMappingProxyServer>> m_servers;
};
