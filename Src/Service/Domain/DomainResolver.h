// Domain resolution: a domain text becomes the server's host, port and agent mode.
// CDomainResolver::ResolveDomain answers at once when it can (loopback, "host:port",
// an IPv4 address, a text that cannot be a domain name, domain lookup switched off,
// or a DNS cache hit while the DNSCache switch is on); otherwise it starts one worker
// thread that asks the domain web service, falls back to the DNS cache, applies the
// alternate-server rule and reports through the resolution callback.
//
// Threads: ResolveDomain runs on the caller's thread (the server link's main
// thread). The callback runs once, on the worker thread, with no lock of ours held.
// The owner ends a pending resolution with IDomainResolver::Release, which waits for
// the worker to return from the callback; it must not hold, while releasing, any
// lock the callback takes. Release may also be called from inside the callback.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

#include "Types.h"

constexpr int DOMAIN_DEFAULT_PORT = 32976;
constexpr const char DOMAIN_LOOPBACK[] = "127.0.0.1";

// Called once per pending resolution, on its worker thread. domain, host: valid
// only during the call. After a failure of both the web service and the cache, host
// is the domain text itself and port DOMAIN_DEFAULT_PORT.
typedef void (*PFN_DOMAIN_RESOLVED)(void* context, const std::string& domain, const std::string& host, int port,
                                    BOOL agentMode);

// Handle of one pending resolution.
class IDomainResolver {
public:
    // Joins the worker (after its callback has returned), then frees the resolver.
    virtual void Release() = 0;

protected:
    ~IDomainResolver() = default;
};

class CDomainResolver final : public IDomainResolver {
public:
    // S_OK: host and port set now (agentMode, resolver untouched, no callback).
    // E_PENDING: *resolver holds the new handle; the callback will come once.
    // 0x8081DAxx: the worker thread could not start; nothing written, no callback.
    static HRESULT ResolveDomain(const std::string& domain, std::string& host, int& port, BOOL& agentMode,
                                 PFN_DOMAIN_RESOLVED callback, void* context, IDomainResolver** resolver);

    void Release() override;

private:
    CDomainResolver(PFN_DOMAIN_RESOLVED callback, void* context);
    ~CDomainResolver();

    HRESULT _GetDomainInfo(const std::string& domain);
    HRESULT _GetDomainInfoThread();
    static void* _ThreadProc(void* self);

    std::string m_domain;
    PFN_DOMAIN_RESOLVED m_callback;
    void* m_context;
    pthread_attr_t m_attributes;
    pthread_t m_thread = 0;
    bool m_started = false;
    std::atomic<bool> m_releasedByWorker{false}; // Release came from inside the callback
};

// Splits an answered host "address|flag": host becomes the first '|'-separated
// token (runs of '|' count as one, leading ones are skipped) and the result is TRUE
// when the second token is "1". Without '|', or with nothing but '|', host stays and
// the result is FALSE.
BOOL ParseAgentMode(std::string& host);
