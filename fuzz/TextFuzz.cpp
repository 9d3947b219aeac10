// The text helpers that read outside text: Base64 (decoded into rooms of every
// size the input picks) and GUID text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Base64.h"
#include "FuzzInput.h"
#include "Result.h"
#include "GuidText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzInput in(data, size);
    const unsigned room = in.Byte();
    const std::string text = in.RestString(); // cut at a NUL where the input has one

    // Exactly room bytes, so a write past them is seen.
    std::unique_ptr<BYTE[]> out(new BYTE[room ? room : 1]);
    int length = -1;
    if (SUCCEEDED(Base64Decode(text.c_str(), out.get(), room, &length)) && (length < 0 || static_cast<unsigned>(length) > room))
        abort();
    std::unique_ptr<char[]> str(new char[room ? room : 1]);
    if (SUCCEEDED(Base64DecodeToString(text.c_str(), str.get(), room)) && strnlen(str.get(), room) == room) abort();

    // Whatever decodes encodes back to text that decodes to the same bytes.
    std::unique_ptr<BYTE[]> whole(new BYTE[text.size() + 1]);
    if (SUCCEEDED(Base64Decode(text.c_str(), whole.get(), static_cast<unsigned>(text.size() + 1), &length))) {
        std::string encoded(length * 4 / 3 + 9, '\0');
        if (FAILED(Base64Encode(whole.get(), encoded.data(), static_cast<unsigned>(length),
                                static_cast<unsigned>(encoded.size()))))
            abort();
        // The decoder asks for room beyond the bytes it writes (a whole group and an end).
        std::unique_ptr<BYTE[]> back(new BYTE[length + 4]);
        int backLength = -1;
        if (FAILED(Base64Decode(encoded.c_str(), back.get(), static_cast<unsigned>(length + 4), &backLength)) ||
            backLength != length || memcmp(back.get(), whole.get(), length) != 0)
            abort();
    }

    GUID guid;
    if (SUCCEEDED(StringToGuid(text.c_str(), &guid))) {
        char again[64] = {};
        if (FAILED(GuidToString(&guid, again))) abort();
        GUID same;
        if (FAILED(StringToGuid(again, &same)) || memcmp(&same, &guid, sizeof guid) != 0) abort();
    }
    return 0;
}
