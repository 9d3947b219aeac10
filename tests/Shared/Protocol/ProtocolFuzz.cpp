// Fuzz entry for the receive path: hostile bytes through CMsgQueue (cut into
// blocks chosen by the input) and through every message class's loader. It
// must never crash, hang or hand out a packet whose checksums fail.
//
// The unit tests replay it on generated inputs (ProtocolFuzzTest.cpp). For a
// real coverage-guided run, build it with clang's libFuzzer (one command):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
//     -ISrc/Shared/Runtime -ISrc/Shared/Protocol tests/Shared/Protocol/ProtocolFuzz.cpp
//     Src/Shared/Protocol/*.cpp Src/Shared/Runtime/*.cpp -llzo2 -luuid -lpthread -o /tmp/protocol_fuzz
// then run /tmp/protocol_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ComputerProt.h"
#include "MsgQueue.h"
#include "NetData.h"
#include "ProtArchive.h"
#include "SessionProt.h"

namespace {

void LoadEveryMessage(const uint8_t* data, size_t size)
{
    std::unique_ptr<CProtObject> messages[] = {
        std::make_unique<CComputerConnect>(),         std::make_unique<CComputerConnectResponse>(),
        std::make_unique<CUserSignIn>(),              std::make_unique<CUserSignInResponse>(),
        std::make_unique<CSimpleStatusResponse>(),    std::make_unique<CPeerData>(),
        std::make_unique<CHandShake>(),               std::make_unique<CSwitchChannel>(),
        std::make_unique<CRoutedNotification>(),      std::make_unique<CBroadcastData>(),
        std::make_unique<CUserACLUpdate>(),           std::make_unique<CComputerProt_SetComputerACL>(),
        std::make_unique<CComputerCloseNotification>(), std::make_unique<CComputerOpenNotification>(),
        std::make_unique<CComputerOpenNotificationNew>(),
    };
    for (auto& m : messages) {
        try {
            CProtArchive archive(data, size);
            m->Serialize(archive);
        } catch (HRESULT) {
            continue; // a refused load is a normal outcome
        }
        // What loaded must store again (or be refused cleanly).
        CNetData again;
        again.Pack(PT_COMPUTER, MT_PEER_DATA, m.get());
    }
    try {
        CProtArchive archive(data, size);
        std::string text;
        archive.ReadPackedString(text);
    } catch (HRESULT) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LoadEveryMessage(data, size);

    CMsgQueue queue(CMsgQueue::MAX_CHUNKS);
    size_t at = 0;
    unsigned cut = size ? data[0] : 1;
    while (at < size) {
        size_t n = cut % 97 + 1;
        if (n > size - at) n = size - at;
        queue.Append(data + at, static_cast<DWORD>(n));
        at += n;
        cut = cut * 31 + 7;
        CNetData packet;
        while (queue.GetNextPacket(&packet) == 0) {
            BYTE* wire = packet.GetBuffer();
            if (packet.CalcHeaderSum() != 0 || packet.CheckBodySum(wire) != 0 || packet.Magic != 0xFE ||
                packet.Length > NETDATA_MAX_LENGTH)
                abort();
            LoadEveryMessage(wire + NETDATA_HEADER_SIZE, packet.Length);
        }
    }
    return 0;
}
