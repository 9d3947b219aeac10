#include "DomainResolver.h"

#include <arpa/inet.h>
#include "CryptoModule.h"
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "AltServer.h"
#include "DNSManager.h"
#include "DomainService.h"
#include "FeatureSettings.h"
#include "MemoryStop.h"
#include "Result.h"
#include "TraceLog.h"

namespace {

bool IsNameCharacter(unsigned char c)
{
    return c == ' ' || c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The port of "host:port": the leading decimal digits as atoi reads them; 0, none
// or a value outside 1..65535 gives the default port.
int PortOf(const char* text)
{
    errno = 0;
    long v = strtol(text, nullptr, 10);
    if (errno == ERANGE || v < 1 || v > 65535)
        return DOMAIN_DEFAULT_PORT;
    return static_cast<int>(v);
}

bool UsablePort(int port) { return port >= 1 && port <= 65535; }

// A DNSCache.xml entry as a server to connect to. An entry without an address or
// with a port outside 1..65535 (a damaged or hand-edited file) is a miss: taken,
// it would fail every connect and, with the DNSCache switch on, keep the web
// service from ever being asked again.
HRESULT CachedServer(const std::string& domain, std::string& host, int& port)
{
    std::string cachedHost;
    int cachedPort = 0;
    HRESULT hr = DNSModule::Lookup(domain, cachedHost, cachedPort);
    if (FAILED(hr))
        return hr;
    if (cachedHost.empty() || !UsablePort(cachedPort)) {
        g_TraceLog.TraceW(TRACE_FLOW, "DNS cache: unusable entry for %s (host '%s', port %d) ignored", domain.c_str(),
                          cachedHost.c_str(), cachedPort);
        return E_FAIL;
    }
    host = cachedHost;
    port = cachedPort;
    return S_OK;
}

} // namespace

BOOL ParseAgentMode(std::string& host)
{
    if (host.find('|') == std::string::npos)
        return FALSE;
    size_t begin = host.find_first_not_of('|');
    if (begin == std::string::npos)
        return FALSE; // nothing but '|'
    size_t end = host.find('|', begin);
    std::string first = host.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::string second;
    if (end != std::string::npos) {
        size_t b2 = host.find_first_not_of('|', end);
        if (b2 != std::string::npos) {
            size_t e2 = host.find('|', b2);
            second = host.substr(b2, e2 == std::string::npos ? std::string::npos : e2 - b2);
        }
    }
    host = first;
    return second == "1" ? TRUE : FALSE;
}

CDomainResolver::CDomainResolver(PFN_DOMAIN_RESOLVED callback, void* context) : m_callback(callback), m_context(context)
{
    pthread_attr_init(&m_attributes);
    pthread_attr_setdetachstate(&m_attributes, PTHREAD_CREATE_JOINABLE);
}

CDomainResolver::~CDomainResolver() { pthread_attr_destroy(&m_attributes); }

HRESULT CDomainResolver::ResolveDomain(const std::string& domain, std::string& host, int& port, BOOL& agentMode,
                                       PFN_DOMAIN_RESOLVED callback, void* context, IDomainResolver** resolver)
{
    (void)agentMode; // only a worker sets it
    g_TraceLog.TraceEnter(TRACE_FLOW, "CDomainResolver::ResolveDomain(%s)", domain.c_str());
    HRESULT hr = S_OK;
    const char* text = domain.c_str();
    const bool hasNul = domain.find('\0') != std::string::npos;
    bool immediate = true;

    if (domain.empty() || domain == DOMAIN_LOOPBACK || strcasecmp(text, "localhost") == 0) {
        host = DOMAIN_LOOPBACK;
        port = DOMAIN_DEFAULT_PORT;
    } else if (size_t colon = domain.find(':'); colon != std::string::npos) {
        host = domain.substr(0, colon);
        port = PortOf(text + colon + 1);
    } else if (!hasNul && inet_addr(text) != INADDR_NONE) {
        // Any address form the classic conversion takes ("10.0.0.5", "127", "0x7f.1").
        host = domain;
        port = DOMAIN_DEFAULT_PORT;
    } else {
        bool nameLike = true;
        for (unsigned char c : domain)
            nameLike = nameLike && IsNameCharacter(c);
        if (!nameLike || !GetFeatureCVDomain()) {
            // Not a registered domain name (a host name, or lookup switched off).
            host = domain;
            port = DOMAIN_DEFAULT_PORT;
        } else {
            std::string cachedHost;
            int cachedPort = 0;
            if (GetFeatureDNSCache() && SUCCEEDED(CachedServer(domain, cachedHost, cachedPort))) {
                g_TraceLog.Trace("Domain resolved using DNS cache");
                host = cachedHost;
                port = cachedPort;
            } else {
                immediate = false;
            }
        }
    }

    if (!immediate) {
        CDomainResolver* worker = new (std::nothrow) CDomainResolver(callback, context);
        if (!worker) {
            hr = E_OUTOFMEMORY;
        } else {
            hr = worker->_GetDomainInfo(domain);
            if (FAILED(hr)) {
                delete worker; // no thread exists, nothing to join
            } else {
                *resolver = worker;
                hr = E_PENDING;
            }
        }
    }
    g_TraceLog.TraceLeave(TRACE_FLOW, "CDomainResolver::ResolveDomain() = 0x%08X", static_cast<unsigned>(hr));
    return hr;
}

HRESULT CDomainResolver::_GetDomainInfo(const std::string& domain)
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "CDomainResolver::_GetDomainInfo(%s)", domain.c_str());
    m_domain = domain;
    HRESULT hr = S_OK;
    int e = pthread_create(&m_thread, &m_attributes, &_ThreadProc, this);
    if (e != 0) {
        g_TraceLog.TraceE(TRACE_FLOW, "domain resolver: cannot start its thread (error %d)", e);
        hr = HRESULT_FROM_PTHREAD(e);
    } else {
        m_started = true;
    }
    g_TraceLog.TraceLeave(TRACE_FLOW, "CDomainResolver::_GetDomainInfo() = 0x%08X", static_cast<unsigned>(hr));
    return hr;
}

void* CDomainResolver::_ThreadProc(void* self)
{
    CDomainResolver* resolver = static_cast<CDomainResolver*>(self);
    RunOrStopForMemory("domain resolution thread", [resolver] { resolver->_GetDomainInfoThread(); });
    // Released from inside the callback: the thread was detached there and the
    // object is ours to free now that nothing of it is used any more.
    if (resolver->m_releasedByWorker.load())
        delete resolver;
    return nullptr;
}

HRESULT CDomainResolver::_GetDomainInfoThread()
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "CDomainResolver::_GetDomainInfoThread(%s)", m_domain.c_str());
    std::string host;
    int port = 0;
    BOOL agentMode = FALSE;
    bool resolved = false;

    HRESULT hr = CDomainService::GetInstance()->GetDomainInfo(m_domain, host, port);
    if (SUCCEEDED(hr)) {
        agentMode = ParseAgentMode(host);
        // An answer that names no usable server is no answer: it is neither used
        // nor cached, and the cache is asked instead.
        if (host.empty() || !UsablePort(port)) {
            g_TraceLog.TraceW(TRACE_FLOW, "domain service: unusable answer for %s (host '%s', port %d)",
                              m_domain.c_str(), host.c_str(), port);
            hr = E_DOMAIN_ANSWER_UNUSABLE;
            agentMode = FALSE;
        }
    }
    if (FAILED(hr)) {
        if (hr != E_DOMAIN_ANSWER_UNUSABLE) {
            // The only trace of why the service could not be asked (a refused
            // certificate, a wrong host name, no route): its result and fault text.
            std::string fault = CDomainService::GetInstance()->GetLastFaultText();
            for (char& c : fault)
                if (c == '\r' || c == '\n')
                    c = ' ';
            g_TraceLog.TraceW(TRACE_FLOW, "domain service: lookup of %s failed (hr=0x%08X): %s; trying the DNS cache",
                              m_domain.c_str(), static_cast<unsigned>(hr), fault.c_str());
        }
        host.clear();
        port = 0;
        // The cache is the fallback whatever the DNSCache switch says.
        hr = CachedServer(m_domain, host, port);
        if (SUCCEEDED(hr)) {
            g_TraceLog.Trace("Domain resolved using DNS cache");
            resolved = true;
        }
    } else {
        resolved = true;
        if (!agentMode)
            DNSModule::Update(m_domain, host, port); // a failure only costs the cache
    }

    if (resolved && !agentMode) {
        std::string altName, externalIp, altAddress;
        int altPort = 0;
        if (SUCCEEDED(CAltServer::Instance().Get(altName, externalIp, altAddress, altPort)) && host == externalIp &&
            (altName.empty() || altName == m_domain)) {
            host = altAddress;
            port = altPort;
        }
    }

    // This thread ends after the callback: leave no OpenSSL error state behind.
    CryptoModule::ThreadCleanup();

    if (resolved)
        m_callback(m_context, m_domain, host, port, agentMode);
    else
        m_callback(m_context, m_domain, m_domain, DOMAIN_DEFAULT_PORT, FALSE);

    g_TraceLog.TraceLeave(TRACE_FLOW, "CDomainResolver::_GetDomainInfoThread() = 0x%08X", static_cast<unsigned>(hr));
    return S_OK;
}

void CDomainResolver::Release()
{
    if (m_started && pthread_equal(pthread_self(), m_thread)) {
        // From inside the callback: joining ourselves would deadlock, so the worker
        // frees the resolver once the callback has returned.
        pthread_detach(m_thread);
        m_releasedByWorker.store(true);
        return;
    }
    if (m_started)
        pthread_join(m_thread, nullptr);
    delete this;
}
