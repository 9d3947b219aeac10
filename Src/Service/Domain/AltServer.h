// CAltServer: the alternate-server rule's two inputs, worked out once per process:
// the parsed Feature.ini AltServer value (an optional domain name, an address and a
// port) and this machine's external IPv4 address, which a web page ("/ip.php" on
// the ExternalAddressHost of DomainSettings) returns to its caller. The resolver
// replaces the web service's answer by the AltServer address when that answer is
// this machine's own external address.
//
// The first Get fixes the outcome for the life of the process, success or failure.
// An AltServer value without an address means there is no alternate server.
//
// Threads: Get runs on the resolver's worker; a mutex makes a concurrent first
// evaluation happen once. The external-address request is bounded by its time-outs.
#pragma once

#include <mutex>
#include <string>

#include "Types.h"

constexpr int ALT_SERVER_DEFAULT_PORT = 32976;
// Bounds of the external-address request.
constexpr int EXTERNAL_ADDRESS_TIMEOUT_MS = 10000; // connect, send and the whole answer
constexpr size_t EXTERNAL_ADDRESS_MAX_ANSWER = 4096;

class CAltServer {
public:
    // The process-wide object.
    static CAltServer& Instance();

    // Evaluates once, then copies the stored name, external address, AltServer
    // address and port when the stored result is a success; outputs untouched on
    // failure. E_FAIL without AltServer (no network traffic), ParseAltServer's
    // result for a bad value, E_FAIL when the external address cannot be learnt.
    HRESULT Get(std::string& name, std::string& externalIp, std::string& altIp, int& port);

    // One HTTP GET of "/ip.php" on webHost ("host" or "host:port", port 80 when
    // absent): S_OK with ip = the answer's body when the status line is
    // "HTTP/1.1 200 OK" and the body, trimmed of white space, is a dotted IPv4
    // address (255.255.255.255 is not); E_FAIL otherwise.
    static HRESULT GetExternalIP(std::string& ip);
    static HRESULT GetExternalIP(const std::string& webHost, std::string& ip, int timeoutMs = EXTERNAL_ADDRESS_TIMEOUT_MS);

    // Reads the body of a whole HTTP answer by the rules above (for tests).
    static HRESULT ParseExternalIPAnswer(const std::string& answer, std::string& ip);

    // For tests: forget the evaluation.
    void Reset();

private:
    std::mutex m_lock; // guards every field below
    BOOL m_evaluated = FALSE;
    HRESULT m_result = 0;
    std::string m_externalIp;
    std::string m_name;
    std::string m_address;
    int m_port = 0;
};
