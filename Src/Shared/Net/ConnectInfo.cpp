/*
 * Packs and reads back the connect-info block and its reply as fixed little-endian layouts,
 * whatever the host byte order. Packing zero-fills the block before it writes size, magic and
 * text; parsing checks size and magic, then takes the text up to its first 0 byte.
 */
#include "ConnectInfo.h"

#include <cstring>

#include "Result.h"

namespace {
void PutLE32(BYTE* p, DWORD v)
{
    // Low byte first: 265 goes out as 09 01 00 00.
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}
DWORD GetLE32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24); }
} // namespace

HRESULT PackConnectInfo(const std::string& text, BYTE out[CONNECTINFO_SIZE])
{
    if (text.size() > CONNECTINFO_MAX_TEXT) return E_UNEXPECTED;
    memset(out, 0, CONNECTINFO_SIZE);
    PutLE32(out, CONNECTINFO_SIZE);
    PutLE32(out + 4, CONNECTINFO_MAGIC);
    memcpy(out + 8, text.data(), text.size());
    return S_OK;
}

HRESULT ParseConnectInfo(const BYTE* block, DWORD size, std::string* text)
{
    if (block == nullptr || size < CONNECTINFO_SIZE) return E_FAIL;
    if (GetLE32(block) != CONNECTINFO_SIZE || GetLE32(block + 4) != CONNECTINFO_MAGIC) return E_FAIL;
    // strnlen stops at 257, so a text field with no 0 byte is read only to its end.
    if (text) text->assign(reinterpret_cast<const char*>(block + 8), strnlen(reinterpret_cast<const char*>(block + 8), 257));
    return S_OK;
}

void PackConnectInfoReply(HRESULT result, BYTE out[CONNECTINFO_REPLY_SIZE])
{
    PutLE32(out, CONNECTINFO_REPLY_SIZE);
    PutLE32(out + 4, CONNECTINFO_MAGIC);
    PutLE32(out + 8, static_cast<DWORD>(result));
}

HRESULT ParseConnectInfoReply(const BYTE reply[CONNECTINFO_REPLY_SIZE])
{
    if (GetLE32(reply) != CONNECTINFO_REPLY_SIZE || GetLE32(reply + 4) != CONNECTINFO_MAGIC) return E_FAIL;
    HRESULT result = static_cast<HRESULT>(GetLE32(reply + 8));
    // A non-negative result such as S_FALSE comes back as S_OK.
    return FAILED(result) ? result : S_OK;
}
