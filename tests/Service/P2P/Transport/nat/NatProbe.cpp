// nat_probe FEATURE_DIR [--fast]: runs NAT detection and both port mappers the
// way the service does, in whatever network namespace it is started, and
// prints what they found, one "key=value ..." line each:
//   detect state=S udp=U tcp=T seq=Q netid=N
//   udpmap result=R internal=P external=ADDR:PORT   (or hr=0x... when refused)
//   tcpmap ...
// The echo server comes from FEATURE_DIR/Feature.ini (key EchoServer). --fast
// shortens the waits of detection and the UDP mapper's resend interval.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "EchoClient.h"
#include "FeatureSettings.h"
#include "NatTypes.h"
#include "TCPPortMapper.h"
#include "UDPPortMapper.h"
#include "Window.h"

namespace {

uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

template <class F>
bool PumpUntil(F done, uint64_t ms)
{
    uint64_t end = NowMs() + ms;
    while (!done()) {
        if (NowMs() >= end) return false;
        PumpPendingMessages();
        usleep(2000);
    }
    return true;
}

class CMappingResult : public CP2PPortMapperCallback {
public:
    HRESULT OnGetMappedSocket(int internalPort, DWORD externalAddr, WORD externalPort, int result, DWORD,
                              DWORD) override
    {
        in_addr a;
        a.s_addr = htonl(externalAddr);
        snprintf(m_line, sizeof m_line, "result=%d internal=%d external=%s:%u", result, internalPort, inet_ntoa(a),
                 externalPort);
        m_done = true;
        return S_OK;
    }
    bool m_done = false;
    char m_line[128] = {};
};

void Map(const char* name, CP2PPortMapper* mapper)
{
    CMappingResult r;
    HRESULT hr = mapper->GetMappedSocket(&r, 1, 0, nullptr);
    if (FAILED(hr)) {
        printf("%s hr=0x%08x\n", name, static_cast<unsigned>(hr));
    } else if (!PumpUntil([&] { return r.m_done; }, 30000)) {
        printf("%s timeout\n", name);
    } else {
        printf("%s %s\n", name, r.m_line);
    }
    fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FEATURE_DIR [--fast]\n", argv[0]);
        return 2;
    }
    ReadFeatureSettings(argv[1], "Default");
    if (argc > 2 && strcmp(argv[2], "--fast") == 0) {
        const DWORD waits[ECHO_WAIT_COUNT] = {100, 200, 300, 400, 500, 600};
        CEchoClient::SetWaitTableForTest(waits);
        CUDPPortMapper::SetIntervalForTest(100);
    }
    CEchoClient* echo = CEchoClient::GetInstance();
    HRESULT hr = StartEchoClient();
    DWORD state = 0;
    if (hr == S_OK)
        PumpUntil(
            [&] {
                echo->GetState(&state);
                return state == ECHO_STATE_DONE || state == ECHO_STATE_FAILED;
            },
            120000);
    printf("detect state=%u udp=%u tcp=%u seq=%d netid=%s\n", state, static_cast<unsigned>(echo->GetUDPNatType()),
           static_cast<unsigned>(echo->GetTCPNatType()), echo->IsSequentialSymmetric() ? 1 : 0,
           GetLocalNetId().c_str());
    fflush(stdout);
    Map("udpmap", CUDPPortMapper::GetInstance());
    Map("tcpmap", CTCPPortMapper::GetInstance());
    CUDPPortMapper::ReleaseInstance();
    CTCPPortMapper::ReleaseInstance();
    CEchoClient::ReleaseInstance();
    return 0;
}
