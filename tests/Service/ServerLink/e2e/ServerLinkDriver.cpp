// serverlink_driver: the server link in a process of its own, for end-to-end
// tests against the server stand-in. The main thread runs the message loop, as
// the service's does; a reader thread takes commands from standard input (one
// a line) and posts them to the loop. Everything the link reports is printed on
// standard output, one event a line:
//
//   connected <vip> <mask> | disconnected | error 0x<hr> | signin <0|1> 0x<hr>
//   packet <pt> <mt> <cookie> <length> <payload hex>
//
// Commands: connect | signin <user> <password> <domain> | signout | userid |
// computerid | info | acl | state | send <pt> <mt> <payload hex> | quit.
// Answers to queries are lines beginning with the command's name.
//
// Options: --domain D --computer NAME --hwid ID [--feature-dir DIR] (Feature.ini
// of the run) [--agent] (the resolver answers in agent mode) [--trace-dir DIR]
// [--reconnect-first MS] [--reconnect-period MS] [--short-link MS]
// [--retry-min MS] [--retry-max MS] [--request-timeout MS] [--no-connect].
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientProt.h"
#include "CryptoModule.h"
#include "FeatureSettings.h"
#include "GuidText.h"
#include "LocalComputer.h"
#include "MsgrWndBase.h"
#include "ProtModule.h"
#include "StaticSingleton.h"
#include "TraceLog.h"

namespace {

constexpr UINT WM_DRIVER_COMMAND = WM_USER + 1;

std::mutex g_outLock;

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...)
{
    std::lock_guard<std::mutex> g(g_outLock);
    va_list ap;
    va_start(ap, format);
    vfprintf(stdout, format, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

std::string Hex(const BYTE* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out.empty() ? "-" : out;
}

std::vector<BYTE> Unhex(const std::string& text)
{
    std::vector<BYTE> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Dotted(DWORD address)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

class CStatus : public IProtModuleConnectionStatusCallback {
public:
    void OnConnected(DWORD vip, DWORD mask) override
    {
        Print("connected %s %s", Dotted(vip).c_str(), Dotted(mask).c_str());
    }
    void OnDisconnected() override { Print("disconnected"); }
    void OnError(HRESULT hr) override { Print("error 0x%08x", static_cast<unsigned>(hr)); }
};

void SignInStatus(BOOL signedIn, HRESULT hr) { Print("signin %d 0x%08x", signedIn ? 1 : 0, static_cast<unsigned>(hr)); }

void PacketHandler(CNetData* packet)
{
    BYTE* wire = packet->GetBuffer();
    Print("packet %u %u %u %u %s", packet->Pt, packet->Mt, packet->Cookie, packet->Length,
          wire ? Hex(wire + NETDATA_HEADER_SIZE, packet->Length).c_str() : "-");
}

// Agent mode comes only from the domain web service; the driver's resolver
// answers "host:port" domains at once with agent mode on instead.
HRESULT AgentResolver(const std::string& domain, std::string& host, int& port, BOOL& agentMode,
                      PFN_DOMAIN_RESOLVED, void*, IDomainResolver**)
{
    size_t colon = domain.rfind(':');
    if (colon == std::string::npos) return E_INVALIDARG;
    host = domain.substr(0, colon);
    port = atoi(domain.c_str() + colon + 1);
    agentMode = TRUE;
    return S_OK;
}

class CDriverWindow : public CMsgrWndBase {
public:
    LRESULT OnMessage(UINT message, WPARAM, LPARAM lParam) override
    {
        if (message != WM_DRIVER_COMMAND) return 0;
        std::string* line = reinterpret_cast<std::string*>(lParam);
        Run(*line);
        delete line;
        return 0;
    }

private:
    void Run(const std::string& line)
    {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "connect") {
            Print("connect 0x%08x", static_cast<unsigned>(ProtModule::Connect()));
        } else if (cmd == "signin") {
            std::string user, password, domain;
            in >> user >> password >> domain;
            if (user == "-") user.clear();
            if (password == "-") password.clear();
            // The UI-RPC server calls from its own thread.
            std::thread([=] { ProtModule::SignIn(user, password, domain); }).join();
            Print("signin-sent");
        } else if (cmd == "signout") {
            std::thread([] { ProtModule::SignOut(); }).join();
            Print("signout-sent");
        } else if (cmd == "userid") {
            Print("userid %s", GuidToStdString(ProtModule::GetUserId()).c_str());
        } else if (cmd == "computerid") {
            Print("computerid %s", GuidToStdString(ProtModule::GetLocalComputerId()).c_str());
        } else if (cmd == "info") {
            SERVER_INFO info;
            ProtModule::GetServerInfo(&info);
            Print("info proto=%u sw=%s v1=%u v2=%u feature=%s msgid=%s msgtype=%s msg=%s ts=%s", info.ProtocolVersion,
                  info.SoftwareVersion.c_str(), info.ServerValue1, info.ServerValue2, info.Feature.c_str(),
                  info.ClientMessageId.c_str(), info.ClientMessageType.c_str(), info.ClientMessage.c_str(),
                  info.CustomTimestamp.c_str());
        } else if (cmd == "acl") {
            CACLList acl;
            ProtModule::GetACL(&acl);
            std::string text;
            for (COMPUTERPROT_ACLENTRY* e = acl.GetHead(); e; e = CACLList::Next(e))
                text += " " + GuidToStdString(e->UserId) + "=" + e->ACL.Text();
            Print("acl %u%s", acl.GetCount(), text.c_str());
        } else if (cmd == "state") {
            Print("state %d ip=%s port=%d", CClientProt::GetInstance()->GetState(), ProtModule::GetServerIP().c_str(),
                  ProtModule::GetServerPort());
        } else if (cmd == "send") {
            unsigned pt = 0, mt = 0;
            std::string hex;
            in >> pt >> mt >> hex;
            std::vector<BYTE> payload = Unhex(hex);
            CNetData packet;
            HRESULT hr = payload.empty() ? E_INVALIDARG
                                         : packet.Init(static_cast<BYTE>(pt), static_cast<BYTE>(mt), payload.data(),
                                                       static_cast<DWORD>(payload.size()));
            if (SUCCEEDED(hr)) hr = ProtModule::SendNetData(&packet);
            Print("send 0x%08x", static_cast<unsigned>(hr));
        } else if (cmd == "quit") {
            ProtModule::Uninitialize();
            Print("bye");
            PostMessage(GetHwnd(), WM_CLOSE, 0, 0);
        } else {
            Print("unknown %s", cmd.c_str());
        }
    }
};

const char* Arg(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

bool Flag(int argc, char** argv, const char* name)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], name) == 0) return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (const char* dir = Arg(argc, argv, "--trace-dir", nullptr))
        g_TraceLog.Start(dir, TRACE_TYPE_FILE, 0x3F, TRACE_CAT_ALL, "serverlink_driver", nullptr);
    if (const char* dir = Arg(argc, argv, "--feature-dir", nullptr)) ReadFeatureSettings(dir, "Default");
    CryptoModule::Initialize();

    CDriverWindow window;
    if (FAILED(window.CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE))) return 2;

    CStatus status;
    PROTMODULE_SETTING setting;
    setting.Domain = Arg(argc, argv, "--domain", "");
    setting.ComputerName = Arg(argc, argv, "--computer", "driver-computer");
    setting.HardwareID = Arg(argc, argv, "--hwid", "{00000000-0000-0000-0000-0000000000AA}");

    CLIENTPROT_TIMINGS timings;
    timings.ReconnectFirstMs = atoi(Arg(argc, argv, "--reconnect-first", "1000"));
    timings.ReconnectPeriodMs = atoi(Arg(argc, argv, "--reconnect-period", "10000"));
    timings.ShortLinkMs = atoi(Arg(argc, argv, "--short-link", "5000"));
    CClientProt::GetInstance()->SetTimings(timings);
    if (Flag(argc, argv, "--agent")) CClientProt::GetInstance()->SetResolver(&AgentResolver);
    CLocalComputer::GetInstance()->SetRetryDelays(atoi(Arg(argc, argv, "--retry-min", "1000")),
                                                  atoi(Arg(argc, argv, "--retry-max", "10000")));
    if (const char* ms = Arg(argc, argv, "--request-timeout", nullptr)) CLocalComputer::GetInstance()->SetRequestTimeout(atoi(ms));

    HRESULT hr = ProtModule::Initialize(&setting, &status, &SignInStatus);
    if (SUCCEEDED(hr)) hr = ProtModule::SetNetDataHandler(PT_COMPUTER, &PacketHandler);
    if (SUCCEEDED(hr)) hr = ProtModule::SetNetDataHandler(PT_USER, &PacketHandler);
    if (SUCCEEDED(hr) && !Flag(argc, argv, "--no-connect")) hr = ProtModule::Connect();
    Print("ready 0x%08x", static_cast<unsigned>(hr));
    if (FAILED(hr)) return 1;

    HWND target = window.GetHwnd();
    std::thread([target] {
        std::string line;
        while (std::getline(std::cin, line)) {
            PostMessage(target, WM_DRIVER_COMMAND, 0, reinterpret_cast<LPARAM>(new std::string(line)));
            if (line == "quit") return;
        }
        // The end of the input ends the run.
        PostMessage(target, WM_DRIVER_COMMAND, 0, reinterpret_cast<LPARAM>(new std::string("quit")));
    }).detach();

    MSG msg = {};
    while (GetMessage(&msg, 0, 0, 0) != 0) {
    }
    window.DestroyMsgrWindow();
    GlobalShutdown();
    g_TraceLog.Stop();
    fflush(stdout);
    _exit(0); // the reader thread may still wait on standard input
}
