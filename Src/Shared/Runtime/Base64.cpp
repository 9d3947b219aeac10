/*
 * Encodes bytes or C strings as padded Base64 and decodes text into caller buffers. Both decode
 * entry points use Decode, which reads four-character groups, turns '=' into zero values and
 * counts the padding, and drops characters outside the alphabet while reporting E_FAIL. Output
 * never goes past outSize. A buffer too small for the text, or for a terminating zero, gives
 * E_FAIL, with the bytes written so far still reported.
 */
#include "Base64.h"

#include <cstring>

#include "Result.h"

namespace {

// Standard Base64 alphabet: the index of a character is its 6-bit value. Value is the inverse
// mapping and returns -1 for any other character.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The decoder shared by both entry points. *stoppedShort tells whether it
// stopped for lack of room.
HRESULT Decode(const char* text, BYTE* out, unsigned int outSize, unsigned int* written, bool* stoppedShort)
{
    *written = 0;
    *stoppedShort = false;
    // Empty input decodes to nothing. It succeeds only if there is room for a terminator.
    if (text == nullptr || text[0] == 0) return outSize >= 1 ? S_OK : E_FAIL;
    if (out == nullptr || outSize < 4) return E_FAIL;

    HRESULT hr = S_OK;
    bool skipped = false;
    unsigned int pads = 0; // '=' seen in places 2-4 of a group, over the whole text
    unsigned int group[4];
    int place = 0;
    unsigned int n = 0;
    // Joins four 6-bit values into three bytes. For example, "TWFu" gives 19, 22, 5, 46, which
    // become 0x4D, 0x61, 0x6E. It writes count bytes, clipped at outSize.
    auto put = [&](unsigned int count) {
        const BYTE bytes[3] = {static_cast<BYTE>((group[0] << 2) | (group[1] >> 4)),
                               static_cast<BYTE>(((group[1] & 15) << 4) | (group[2] >> 2)),
                               static_cast<BYTE>(((group[2] & 3) << 6) | group[3])};
        for (unsigned int i = 0; i < count && n < outSize; i++) out[n++] = bytes[i];
    };

    for (size_t i = 0; text[i] != 0; i++) {
        // Room for four more bytes is required before each character after the first. With outSize
        // 4, "TWFu" decodes, but "TWFuTWFu" stops after 3 bytes.
        if (i > 0 && n + 4 > outSize) {
            *written = n;
            *stoppedShort = true;
            return E_FAIL;
        }
        char c = text[i];
        int v;
        if (c == '=') {
            v = 0;
            // An '=' in the first place of a group is not counted as padding.
            if (place > 0) pads++;
        } else {
            v = Value(c);
            // The character is dropped, but the result fails and the unpadded tail is not flushed.
            if (v < 0) {
                skipped = true;
                hr = E_FAIL;
                continue;
            }
        }
        group[place++] = static_cast<unsigned int>(v);
        if (place == 4) {
            // 0 pads give 3 bytes, 1 gives 2, 2 gives 1, and more give none.
            put(pads == 0 ? 3 : pads == 1 ? 2 : pads == 2 ? 1 : 0);
            place = 0;
        }
    }
    if (!skipped && place >= 2) {
        // An unpadded last group. Its own '=' (as in "YQ=") are taken off too,
        // so that they never come out as zero bytes.
        for (int i = place; i < 4; i++) group[i] = 0;
        // Three characters give 2 bytes and two give 1. A single trailing character holds only 6
        // bits and yields nothing. For example, "TWE" gives 0x4D, 0x61.
        unsigned int count = static_cast<unsigned int>(place - 1);
        put(count > pads ? count - pads : 0);
    }
    *written = n;
    // The buffer must also have room for a terminating zero.
    if (outSize < n + 1) hr = E_FAIL;
    return hr;
}

} // namespace

HRESULT Base64Encode(const BYTE* data, char* out, unsigned int length, unsigned int outSize)
{
    // Null data is accepted for zero length.
    if (out == nullptr || (data == nullptr && length != 0)) return E_FAIL;
    // Computed in 64 bits so it cannot overflow. For example, 4 bytes need 10 characters of room;
    // they produce 8 characters plus the zero.
    if (static_cast<uint64_t>(outSize) < static_cast<uint64_t>(length) * 4 / 3 + 5) return E_FAIL;
    char* p = out;
    unsigned int i = 0;
    for (; i + 3 <= length; i += 3) {
        unsigned int b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
        *p++ = kAlphabet[b0 >> 2];
        *p++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *p++ = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
        *p++ = kAlphabet[b2 & 63];
    }
    // One leftover byte gives two characters and "==". Two leftover bytes give three characters
    // and "=".
    if (length - i == 1) {
        unsigned int b0 = data[i];
        *p++ = kAlphabet[b0 >> 2];
        *p++ = kAlphabet[(b0 & 3) << 4];
        *p++ = '=';
        *p++ = '=';
    } else if (length - i == 2) {
        unsigned int b0 = data[i], b1 = data[i + 1];
        *p++ = kAlphabet[b0 >> 2];
        *p++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *p++ = kAlphabet[(b1 & 15) << 2];
        *p++ = '=';
    }
    *p = 0;
    return S_OK;
}

HRESULT Base64EncodeString(const char* text, char* out, unsigned int outSize)
{
    if (text == nullptr) return E_FAIL;
    size_t n = strlen(text);
    // The length has to fit Base64Encode's unsigned int parameter.
    if (n > 0xFFFFFFFFu) return E_FAIL;
    return Base64Encode(reinterpret_cast<const BYTE*>(text), out, static_cast<unsigned int>(n), outSize);
}

HRESULT Base64Decode(const char* text, BYTE* out, unsigned int outSize, int* outLength)
{
    unsigned int written;
    bool stoppedShort;
    HRESULT hr = Decode(text, out, outSize, &written, &stoppedShort);
    // The count is reported even on failure, so partial output is visible.
    if (outLength) *outLength = static_cast<int>(written);
    return hr;
}

HRESULT Base64DecodeToString(const char* text, char* out, unsigned int outSize)
{
    unsigned int written;
    bool stoppedShort;
    HRESULT hr = Decode(text, reinterpret_cast<BYTE*>(out), outSize, &written, &stoppedShort);
    // Terminates the text only where it fits. Otherwise a success is turned into a failure.
    if (out != nullptr && written + 1 <= outSize) out[written] = 0;
    else if (SUCCEEDED(hr)) hr = E_FAIL; // no room for the terminating zero
    return hr;
}
