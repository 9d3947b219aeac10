// Base64 (RFC 4648, standard alphabet, '=' padding, no line breaks) into
// buffers the caller owns; sizes are byte counts. Results: S_OK or E_FAIL.
// Used for the HTTP proxy's Basic credentials, the scrambled Proxy.xml entries
// and the P2P signalling bodies. Free of shared state.
#pragma once

#include "Types.h"

// Writes the text of length bytes and a terminating zero. E_FAIL without writing
// when outSize < length * 4 / 3 + 5 (the room the callers have always sized).
HRESULT Base64Encode(const BYTE* data, char* out, unsigned int length, unsigned int outSize);
// Base64Encode of the text's characters (strlen, without the terminating zero).
HRESULT Base64EncodeString(const char* text, char* out, unsigned int outSize);

// Decodes a zero-terminated text into bytes (no terminating zero written).
// *outLength receives the number of bytes written, also on failure. Characters
// outside the alphabet are skipped and make the result E_FAIL, but decoding
// goes on, so a caller that tests the result drops the bytes. Unpadded input
// decodes too. E_FAIL when the buffer runs short (decoding stops there).
HRESULT Base64Decode(const char* text, BYTE* out, unsigned int outSize, int* outLength);
// Decodes like Base64Decode and ends the bytes with a zero byte, which the
// buffer must also hold.
HRESULT Base64DecodeToString(const char* text, char* out, unsigned int outSize);
