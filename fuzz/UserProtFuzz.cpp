// Fuzz entry for what the console client reads from the service: hostile
// bytes as the payload of every user-protocol answer and event, and as a
// UI-RPC wrapper (CProxiedNetData) whose inner packet is then loaded the same
// way. It must never crash, hang or allocate beyond the input.
//
// The console's tests replay it on generated inputs (UserProtFuzzTest.cpp).
// A coverage-guided run with clang's libFuzzer:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -ISrc/ClientCmd
//     -ISrc/Shared/Runtime -ISrc/Shared/Protocol fuzz/UserProtFuzz.cpp Src/ClientCmd/UserProtMessages.cpp
//     Src/Shared/Protocol/*.cpp Src/Shared/Runtime/*.cpp -llzo2 -luuid -lpthread -o /tmp/userprot_fuzz
// then /tmp/userprot_fuzz fuzz/corpus/UserProt -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <memory>

#include "NetData.h"
#include "ProtArchive.h"
#include "SimpleStatusResponse.h"
#include "UIRPCMessages.h"
#include "UserProtMessages.h"

namespace {

void LoadEveryMessage(const uint8_t* data, size_t size)
{
    std::unique_ptr<CProtObject> messages[] = {
        std::make_unique<CGetCategoryListResponse>(),     std::make_unique<CGetComputerListResponse>(),
        std::make_unique<CGetUserViewListResponse>(),     std::make_unique<CGetPresenceListResponse>(),
        std::make_unique<CGetSettingResponse>(),          std::make_unique<CSimpleStatusResponse>(),
        std::make_unique<CComputerConnectNotification>(), std::make_unique<CComputerListChangeNotification>(),
        std::make_unique<CUserProt_SetComputerCategory>(), std::make_unique<CUIRPCSignInStatusChange>(),
    };
    for (auto& m : messages) {
        try {
            CProtArchive archive(data, size);
            m->Serialize(archive);
        } catch (HRESULT) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LoadEveryMessage(data, size);
    CProxiedNetData wrapper;
    try {
        CProtArchive archive(data, size);
        wrapper.Serialize(archive);
    } catch (HRESULT) {
        return 0;
    }
    if (BYTE* inner = wrapper.NetData.GetBuffer()) LoadEveryMessage(inner + 40, wrapper.NetData.Length);
    return 0;
}
