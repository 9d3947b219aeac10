// domain_probe: drives the domain web-service client and the resolver from the
// command line for the Python end-to-end tests, which run the stand-ins (HTTPS web
// service, external-address page, HTTP proxy) and read the lines printed here.
//
//   domain_probe FOLDER [--timeout S] [--proxy PROTOCOL:HOST:PORT[:USER:PASSWORD]] COMMAND ARGS...
//     FOLDER holds Feature.ini (read as the settings), Proxy.xml and DNSCache.xml
//     resolve DOMAIN                          -> "immediate HOST PORT" or "callback HOST PORT AGENT"
//     getinfo DOMAIN                          -> "host HOST" "port PORT"
//     create DOMAIN PASSWORD PORT CONTACT
//     updateserver DOMAIN PASSWORD PORT
//     update DOMAIN PASSWORD NEWDOMAIN NEWPASSWORD PORT CONTACT
//   Always: "init 0x........", "hr 0x........" and "fault TEXT" (the last fault text).
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "DNSManager.h"
#include "DomainService.h"
#include "DomainSettings.h"
#include "DomainWSClientModule.h"
#include "FeatureSettings.h"
#include "ProxySettings.h"
#include "Result.h"

namespace {

struct CResult {
    std::mutex lock;
    std::condition_variable done;
    bool called = false;
    std::string host;
    int port = 0;
    BOOL agent = FALSE;
};

void OnResolved(void* context, const std::string&, const std::string& host, int port, BOOL agent)
{
    auto* r = static_cast<CResult*>(context);
    std::lock_guard<std::mutex> guard(r->lock);
    r->called = true;
    r->host = host;
    r->port = port;
    r->agent = agent;
    r->done.notify_all();
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t begin = 0;
    for (size_t p; (p = text.find(separator, begin)) != std::string::npos; begin = p + 1)
        parts.push_back(text.substr(begin, p - begin));
    parts.push_back(text.substr(begin));
    return parts;
}

int Usage()
{
    fprintf(stderr, "usage: domain_probe FOLDER [--timeout S] [--proxy P:HOST:PORT[:USER:PASS]] COMMAND ARGS...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string folder = argv[1];
    int argi = 2;
    int timeout = 0;
    std::string proxy;
    while (argi + 1 < argc && strncmp(argv[argi], "--", 2) == 0) {
        if (strcmp(argv[argi], "--timeout") == 0)
            timeout = atoi(argv[argi + 1]);
        else if (strcmp(argv[argi], "--proxy") == 0)
            proxy = argv[argi + 1];
        else
            return Usage();
        argi += 2;
    }
    if (argi >= argc)
        return Usage();
    const std::string command = argv[argi++];
    std::vector<std::string> args(argv + argi, argv + argc);

    ResetFeatureSettings();
    ReadFeatureSettings(folder, "Default");
    DomainSettings::Read(folder);

    // The proxy travels the real way: Proxy.xml in FOLDER, read by ApplyProxy.
    const std::string proxyPath = folder + "/Proxy.xml";
    PROXY_SETTING setting;
    if (!proxy.empty()) {
        std::vector<std::string> p = Split(proxy, ':');
        if (p.size() != 3 && p.size() != 5)
            return Usage();
        setting.Protocol = atoi(p[0].c_str());
        setting.ServerName = p[1];
        setting.ServerPort = atoi(p[2].c_str());
        if (p.size() == 5) {
            setting.Authentication = TRUE;
            setting.UserName = p[3];
            setting.Password = p[4];
        }
        if (FAILED(ProxyModule::SetClientProxy(&setting, proxyPath.c_str())))
            fprintf(stderr, "domain_probe: cannot write %s\n", proxyPath.c_str());
    } else {
        ProxyModule::GetClientProxy(&setting, proxyPath.c_str()); // makes it the current file
    }
    CDNSManager::GetInstance()->Load((folder + "/DNSCache.xml").c_str());
    if (timeout > 0)
        CDomainService::GetInstance()->SetTimeouts(timeout, timeout, 2 * timeout);

    HRESULT hr = DomainWSClientModule::Initialize();
    printf("init 0x%08X\n", static_cast<unsigned>(hr));
    if (SUCCEEDED(hr)) {
        if (command == "resolve" && args.size() == 1) {
            std::string host;
            int port = 0;
            BOOL agent = FALSE;
            IDomainResolver* resolver = nullptr;
            CResult result;
            hr = DomainWSClientModule::ResolveDomain(args[0], host, port, agent, &OnResolved, &result, &resolver);
            if (hr == S_OK) {
                printf("immediate %s %d\n", host.c_str(), port);
            } else if (hr == E_PENDING) {
                {
                    std::unique_lock<std::mutex> guard(result.lock);
                    result.done.wait(guard, [&] { return result.called; });
                }
                resolver->Release();
                printf("callback %s %d %d\n", result.host.c_str(), result.port, result.agent);
            }
        } else if (command == "getinfo" && args.size() == 1) {
            std::string host;
            int port = 0;
            hr = DomainWSClientModule::GetDomainInfo(args[0], host, port);
            printf("host %s\nport %d\n", host.c_str(), port);
        } else if (command == "create" && args.size() == 4) {
            hr = DomainWSClientModule::CreateDomain(args[0], args[1], atoi(args[2].c_str()), args[3]);
        } else if (command == "updateserver" && args.size() == 3) {
            hr = DomainWSClientModule::UpdateServerInformation(args[0], args[1], atoi(args[2].c_str()));
        } else if (command == "update" && args.size() == 6) {
            hr = DomainWSClientModule::UpdateDomain(args[0], args[1], args[2], args[3], atoi(args[4].c_str()),
                                                    args[5]);
        } else {
            return Usage();
        }
    }
    printf("hr 0x%08X\n", static_cast<unsigned>(hr));
    printf("fault %s\n", DomainWSClientModule::GetLastError().c_str());
    DomainWSClientModule::Uninitialize();
    GlobalShutdown();
    return 0;
}
