// Fuzz entry for received KSIP text: hostile bytes through CSipParser, then
// both writing roads of whatever was read. It must never crash, hang or read
// past the input (the bytes are handed over in a buffer of exactly their size,
// without a terminating NUL).
//
// Seeds: corpus/SipParser (requests and responses with their bodies);
// dictionary: SipParser.dict. Build with clang's libFuzzer, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
//     -ISrc/Shared/Runtime -ISrc/Service/P2P/Session fuzz/SipParserFuzz.cpp
//     Src/Service/P2P/Session/*.cpp Src/Shared/Runtime/*.cpp -luuid -lpthread -o /tmp/sip_parser_fuzz
// then run /tmp/sip_parser_fuzz -dict=fuzz/SipParser.dict fuzz/corpus/SipParser
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Result.h"
#include "SipMessage.h"
#include "SipParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    if (size) std::memcpy(text.get(), data, size);

    CSipMessage message;
    const HRESULT hr = CSipParser().Parse(text.get(), size, &message);
    if (hr < 0) return 0;

    // Whatever was accepted can be written on both roads; the body is the
    // bytes after the head, unchanged, and the in-band road ends with it.
    const std::vector<BYTE>& body = message.GetBody();
    if (body.size() > size || (!body.empty() && std::memcmp(body.data(), data + size - body.size(), body.size()) != 0))
        abort();
    std::vector<BYTE> flat;
    const HRESULT flatHr = message.Flatten(&flat);
    if (SUCCEEDED(flatHr) || flatHr == E_UNEXPECTED) {
        if (flat.size() < body.size() ||
            (!body.empty() && std::memcmp(flat.data() + flat.size() - body.size(), body.data(), body.size()) != 0))
            abort();
    }
    std::string relayed;
    // The relayed road is the in-band text up to the body's first NUL.
    if (SUCCEEDED(message.FlattenToString(&relayed)) && (SUCCEEDED(flatHr) || flatHr == E_UNEXPECTED) &&
        (relayed.size() > flat.size() || std::memcmp(relayed.data(), flat.data(), relayed.size()) != 0))
        abort();

    // A copy writes the same bytes.
    CSipMessage copy(message);
    std::vector<BYTE> again;
    if (copy.Flatten(&again) != flatHr || again != flat) abort();
    return 0;
}
