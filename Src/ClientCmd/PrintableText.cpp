#include "PrintableText.h"

#include <cstdint>

namespace {

// The well-formed UTF-8 sequence at text[at]: its length and code point. On
// an ill-formed one, 0 with *bad the length of its maximal ill-formed part
// (at least 1), which one replacement character stands for.
size_t DecodeUtf8(const std::string& text, size_t at, char32_t* code, size_t* bad)
{
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    if (lead < 0x80) {
        *code = lead;
        return 1;
    }
    // The lead byte fixes the length and the range of the second byte, which
    // excludes overlong forms, surrogates and code points beyond U+10FFFF.
    size_t length;
    uint8_t low = 0x80, high = 0xBF;
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        *bad = 1; // a continuation byte, C0, C1 or F5-FF
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        if (at + i >= text.size() || byte(at + i) < low || byte(at + i) > high) {
            *bad = i;
            return 0;
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    *code = value;
    return length;
}

// Code points a terminal acts on instead of showing.
bool IsControl(char32_t code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

} // namespace

std::string PrintableText(const std::string& text)
{
    std::string printable;
    printable.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        char32_t code = 0;
        size_t bad = 0;
        const size_t length = DecodeUtf8(text, at, &code, &bad);
        if (length == 0 || IsControl(code)) {
            printable += '?';
            at += length ? length : bad;
            continue;
        }
        printable.append(text, at, length);
        at += length;
    }
    return printable;
}
