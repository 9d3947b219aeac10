// Fuzz entry for what the console client reads from the service: hostile
// bytes as the payload of every user-protocol answer and event, and as a
// UI-RPC wrapper (CProxiedNetData) whose inner packet is then loaded the same
// way. It must never crash, hang or allocate beyond the input, and every
// message either refuses the bytes (throws an HRESULT) or loads an object that
// stores back to bytes which load to the same object again: a reader that
// takes fields its writer does not give back, or in another order, fails.
//
// The console's tests replay it on generated inputs (UserProtFuzzTest.cpp).
// A coverage-guided run with clang's libFuzzer:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -ISrc/ClientCmd
//     -ISrc/Shared/Runtime -ISrc/Shared/Protocol fuzz/UserProtFuzz.cpp Src/ClientCmd/UserProtMessages.cpp
//     Src/Shared/Protocol/*.cpp Src/Shared/Runtime/*.cpp -llzo2 -luuid -lpthread -o /tmp/userprot_fuzz
// then /tmp/userprot_fuzz fuzz/corpus/UserProt -max_total_time=60
#include "UserProtFuzz.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "NetData.h"
#include "ProtArchive.h"
#include "SimpleStatusResponse.h"
#include "UIRPCMessages.h"
#include "UserProtMessages.h"

namespace {

template <class T>
std::unique_ptr<CProtObject> Make()
{
    return std::make_unique<T>();
}

struct Reader {
    const char* name;
    std::unique_ptr<CProtObject> (*make)();
};

const Reader kReaders[] = {
    {"CGetCategoryListResponse", Make<CGetCategoryListResponse>},
    {"CGetComputerListResponse", Make<CGetComputerListResponse>},
    {"CGetUserViewListResponse", Make<CGetUserViewListResponse>},
    {"CGetPresenceListResponse", Make<CGetPresenceListResponse>},
    {"CGetSettingResponse", Make<CGetSettingResponse>},
    {"CSimpleStatusResponse", Make<CSimpleStatusResponse>},
    {"CComputerConnectNotification", Make<CComputerConnectNotification>},
    {"CComputerListChangeNotification", Make<CComputerListChangeNotification>},
    {"CUserProt_SetComputerCategory", Make<CUserProt_SetComputerCategory>},
    {"CUIRPCSignInStatusChange", Make<CUIRPCSignInStatusChange>},
    {"CProxiedNetData", Make<CProxiedNetData>},
};

// False when the message refuses the bytes.
bool Load(CProtObject& message, const uint8_t* data, size_t size)
{
    try {
        CProtArchive archive(data, size);
        message.Serialize(archive);
        return true;
    } catch (HRESULT) {
        return false;
    }
}

std::string Store(CProtObject& message)
{
    CProtArchive archive;
    message.Serialize(archive);
    std::string out;
    archive.GetBuffer(out);
    return out;
}

// Null when the reader refuses the bytes or what it loaded stores and loads
// back the same; else what went wrong.
const char* RoundTrip(const Reader& reader, const uint8_t* data, size_t size)
{
    std::unique_ptr<CProtObject> first = reader.make();
    if (!Load(*first, data, size)) return nullptr;
    std::string stored = Store(*first);
    std::unique_ptr<CProtObject> second = reader.make();
    if (!Load(*second, reinterpret_cast<const uint8_t*>(stored.data()), stored.size())) return "refuses its own bytes";
    if (Store(*second) != stored) return "loads its own bytes differently";
    return nullptr;
}

// The first reader whose load does not round-trip, or empty.
std::string FirstFault(const uint8_t* data, size_t size)
{
    for (const Reader& reader : kReaders)
        if (const char* fault = RoundTrip(reader, data, size)) return std::string(reader.name) + " " + fault;
    return {};
}

} // namespace

std::string UserProtRoundTripFault(const uint8_t* data, size_t size)
{
    std::string fault = FirstFault(data, size);
    if (!fault.empty()) return fault;
    // The wrapper's inner packet, as the console unwraps an answer.
    CProxiedNetData wrapper;
    if (!Load(wrapper, data, size)) return {};
    BYTE* inner = wrapper.NetData.GetBuffer();
    if (!inner) return {};
    fault = FirstFault(inner + NETDATA_HEADER_SIZE, wrapper.NetData.Length);
    return fault.empty() ? fault : "inner " + fault;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!UserProtRoundTripFault(data, size).empty()) abort();
    return 0;
}
