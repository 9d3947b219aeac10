// What the console makes printable of a server's text: whatever the bytes,
// the result holds no C0, DEL, C1 or bidirectional control, is well-formed
// UTF-8 (so a second pass changes nothing) and is never longer than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "PrintableText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string printable = PrintableText(text);
    if (printable.size() > text.size()) abort();
    for (size_t i = 0; i < printable.size(); i++) {
        const uint8_t c = static_cast<uint8_t>(printable[i]);
        if (c < 0x20 || c == 0x7F) abort();
        const uint8_t next = i + 1 < printable.size() ? static_cast<uint8_t>(printable[i + 1]) : 0;
        const uint8_t third = i + 2 < printable.size() ? static_cast<uint8_t>(printable[i + 2]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) abort();
        if (c == 0xE2 && next == 0x80 && third >= 0xAA && third <= 0xAE) abort();
        if (c == 0xE2 && next == 0x81 && third >= 0xA6 && third <= 0xA9) abort();
    }
    if (PrintableText(printable) != printable) abort();
    return 0;
}
