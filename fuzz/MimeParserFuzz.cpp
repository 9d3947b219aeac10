// Fuzz entry for received KSIP bodies: hostile bytes, NUL-terminated as the
// body readers hand them over, through CMimeParser and the list splitter. It
// must never crash, hang or read past the terminating NUL, and what it reads
// must survive a write and a second read unchanged.
//
// Seeds: corpus/MimeParser (bodies of every kind); dictionary: MimeParser.dict.
// Build with clang's libFuzzer, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
//     -ISrc/Shared/Runtime -ISrc/Service/P2P/Session fuzz/MimeParserFuzz.cpp
//     Src/Service/P2P/Session/*.cpp Src/Shared/Runtime/*.cpp -luuid -lpthread -o /tmp/mime_parser_fuzz
// then run /tmp/mime_parser_fuzz -dict=fuzz/MimeParser.dict fuzz/corpus/MimeParser
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "GetNextToken.h"
#include "MimeParser.h"

namespace {

const char* const kKeys[] = {"r101:", "r106:", "r107:", "r108:", "r109:", "r112:", "r114:", "r115:",
                             "r116:", "611r:", "r117:", "711r:", "r118:", "811r:", "r119:", "911r:",
                             "r120:", "021r:", "r121:", "121r:", "r122:", "221r:", "r123:", "r124:",
                             "r125:", "r127:"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size) std::memcpy(text.get(), data, size);
    text[size] = '\0';

    CMimeParser mime;
    const int lines = mime.LoadA(text.get());
    if (lines < 0) abort();

    for (const char* key : kKeys) {
        const std::string value = mime.GetValue(key);
        const int length = mime.GetValueA(key, nullptr, 0);
        if (length >= 0 && static_cast<size_t>(length) != value.size()) abort();
        char small[4] = {'x', 'x', 'x', 'x'};
        const int copied = mime.GetValueA(key, small, sizeof small);
        if (copied > 3 || (copied >= 0 && small[copied] != '\0')) abort();
        for (const char* delimiters : {" ", ":"}) {
            int pos = 0;
            for (std::string token = GetNextToken(value, delimiters, &pos); !token.empty();
                 token = GetNextToken(value, delimiters, &pos)) {
                if (token.find_first_of(delimiters) != std::string::npos) abort();
            }
        }
    }

    // Written and read again: the same lines and values.
    std::unique_ptr<char[]> written;
    size_t writtenLength = 0;
    if (mime.Serialize(&written, &writtenLength) != lines || written[writtenLength] != '\0') abort();
    CMimeParser again;
    if (again.LoadA(written.get()) != lines) abort();
    for (const char* key : kKeys)
        if (again.GetValue(key) != mime.GetValue(key)) abort();
    return 0;
}
