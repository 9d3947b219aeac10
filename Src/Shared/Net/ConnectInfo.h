// The connect-info block a TCP link may send before anything else (and before
// TLS), and the peer's reply. Both travel in the clear, integers little-endian:
//
//   CONNECTINFO (265 bytes)        CONNECTINFO_REPLY (12 bytes)
//    0  4  block size, 265          0  4  block size, 12
//    4  4  magic "A1A1"             4  4  magic "A1A1"
//    8 257 text, 0-filled;          8  4  result (HRESULT); negative refuses
//          byte 264 always 0
#pragma once

#include <string>

#include "Types.h"

constexpr DWORD CONNECTINFO_SIZE = 265;
constexpr DWORD CONNECTINFO_REPLY_SIZE = 12;
constexpr DWORD CONNECTINFO_MAGIC = 0x31413141; // the bytes "A1A1"
constexpr size_t CONNECTINFO_MAX_TEXT = 256;

// E_UNEXPECTED for a text over 256 bytes (nothing written).
HRESULT PackConnectInfo(const std::string& text, BYTE out[CONNECTINFO_SIZE]);
// Reads a block back (for the answering side); E_FAIL when size or magic is wrong.
HRESULT ParseConnectInfo(const BYTE* block, DWORD size, std::string* text);
void PackConnectInfoReply(HRESULT result, BYTE out[CONNECTINFO_REPLY_SIZE]);
// S_OK for a well-formed reply with a result that is not negative; E_FAIL for a
// wrong size or magic; the result itself when it is negative.
HRESULT ParseConnectInfoReply(const BYTE reply[CONNECTINFO_REPLY_SIZE]);
