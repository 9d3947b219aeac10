#include "GuidText.h"

#include <cstdio>

#include "Result.h"

HRESULT GuidToString(const GUID* guid, char* text)
{
    if (text == nullptr) return E_INVALIDARG;
    if (guid == nullptr) {
        text[0] = 0;
        return E_FAIL;
    }
    static const char kHex[] = "0123456789ABCDEF";
    int n = snprintf(text, GUID_TEXT_SIZE, "{%08X-%04X-%04X-%02X%02X-", guid->Data1, guid->Data2, guid->Data3,
                     guid->Data4[0], guid->Data4[1]);
    // n is 25: the fixed-width fields above never vary in length.
    char* p = text + n;
    for (int i = 2; i < 8; i++) {
        *p++ = kHex[guid->Data4[i] >> 4];
        *p++ = kHex[guid->Data4[i] & 15];
    }
    *p++ = '}';
    *p = 0;
    return S_OK;
}

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Value of count hex digits starting at text[pos]; the caller has checked them.
uint32_t HexField(const char* text, int pos, int count)
{
    uint32_t v = 0;
    for (int i = 0; i < count; i++) v = (v << 4) | static_cast<uint32_t>(HexValue(text[pos + i]));
    return v;
}

} // namespace

HRESULT StringToGuid(const char* text, GUID* guid)
{
    if (guid == nullptr) return E_INVALIDARG;
    if (text == nullptr) {
        *guid = GUID_NULL;
        return S_OK;
    }
    // Check all 38 positions (and the terminator) before writing anything, so a
    // refused text leaves the caller's GUID as it was. The loop stops at the
    // first zero byte, so a short text is never read past its end.
    for (int i = 0; i < 38; i++) {
        char c = text[i];
        bool ok;
        if (i == 0) ok = c == '{';
        else if (i == 37) ok = c == '}';
        else if (i == 9 || i == 14 || i == 19 || i == 24) ok = c == '-';
        else ok = HexValue(c) >= 0;
        if (!ok) return CO_E_CLASSSTRING;
    }
    if (text[38] != 0) return CO_E_CLASSSTRING;

    GUID g;
    g.Data1 = HexField(text, 1, 8);
    g.Data2 = static_cast<uint16_t>(HexField(text, 10, 4));
    g.Data3 = static_cast<uint16_t>(HexField(text, 15, 4));
    g.Data4[0] = static_cast<uint8_t>(HexField(text, 20, 2));
    g.Data4[1] = static_cast<uint8_t>(HexField(text, 22, 2));
    for (int i = 0; i < 6; i++) g.Data4[2 + i] = static_cast<uint8_t>(HexField(text, 25 + 2 * i, 2));
    *guid = g;
    return S_OK;
}

std::string GuidToStdString(const GUID& guid)
{
    char text[GUID_TEXT_SIZE];
    GuidToString(&guid, text);
    return text;
}
