/*
 * Turns a result code into a short text for trace lines in three tiers. First comes an exact match
 * on a known code, then a family picked by masking the high bits, then success or failure by sign.
 */
#include "Result.h"

const char* HResultToText(HRESULT hr)
{
    // Switching on the unsigned bit pattern lets the hex labels match failure codes, which are
    // negative as HRESULT. Exact codes come first, so 0x80070009 reads "no connection" rather than
    // "system error".
    switch (static_cast<uint32_t>(hr)) {
    case 0x00000000: return "S_OK";
    case 0x00000001: return "S_FALSE";
    case 0x80000001: return "E_NOTIMPL";
    case 0x80000002: return "E_OUTOFMEMORY";
    case 0x80000003: return "E_INVALIDARG";
    case 0x80000004: return "E_NOINTERFACE";
    case 0x80000005: return "E_POINTER";
    case 0x80000008: return "E_FAIL";
    case 0x8000000A: return "E_PENDING";
    case 0x8000FFFF: return "E_UNEXPECTED";
    case 0x80004004: return "E_ABORT";
    case 0x800401F3: return "CO_E_CLASSSTRING";
    case 0x80070009: return "no connection";
    case 0x80070068: return "no server socket";
    case 0x8007006B: return "link not connected";
    case 0x80810002: return "no hardware identifier";
    case 0x80810005: return "request timed out";
    case 0x80810006: return "request reset";
    case 0x80810008: return "queue closed";
    case 0x8081000C: return "TLS handshake failed";
    case 0x8081000D: return "peer closed";
    case 0x8081000E: return "P2P set-up timed out";
    case 0x8081000F: return "proxy negotiation failed";
    case 0x80810016: return "queue empty";
    case 0x80810020: return "server answer unusable";
    case 0x80810021: return "input ended";
    case 0x80810998: return "peer socket idle";
    case 0x80810999: return "no direct connection to the peer";
    case 0x8081099A: return "direct attempts at their limit";
    case 0x82000001: return "chunk out of order";
    case 0x82000002: return "P2P blob not found";
    case 0x82000003: return "P2P no data";
    case 0x82000006: return "P2P no bridge";
    case 0x82000007: return "P2P bad offset";
    case 0x8200000D: return "P2P receive cancelled";
    case 0x8200000E: return "P2P connection reset";
    case 0x8200000F: return "P2P receive failed";
    case 0x82000015: return "P2P transport failure";
    case 0x82000016: return "P2P nonce mismatch";
    case 0x82000020: return "P2P time-out";
    }
    uint32_t u = static_cast<uint32_t>(hr);
    // Errno codes not named above land here, e.g. E_BRIDGE_FRAME_NO_MEMORY: 0x80070008 masked
    // gives 0x80070000.
    if ((u & 0xFFFF0000u) == 0x80070000u) return "system error";
    // These families keep only a low byte as sub-code, so the mask clears 8 bits. For example,
    // E_DB_NO_STATEMENT (0x8081DB80) reads "database error".
    if ((u & 0xFFFFFF00u) == 0x8081DA00u) return "thread error";
    if ((u & 0xFFFFFF00u) == 0x8081DB00u) return "database error";
    if ((u & 0xFFFFFF00u) == 0x8081DC00u) return "SOAP status";
    if ((u & 0xFFFFFF00u) == 0x8081DD00u) return "web service result";
    if ((u & 0xFFFFFF00u) == 0x8081DE00u) return "crypto library error";
    // Server refusals and P2P transport codes keep 16 bits of sub-code. A 0x8200xxxx code listed
    // in the switch never gets this far.
    if ((u & 0xFFFF0000u) == 0x80820000u) return "refused by the server";
    if ((u & 0xFFFF0000u) == 0x82000000u) return "P2P transport error";
    // Any other code is read only by its sign: 2 gives "success" and 0x80810003 gives "failure".
    return SUCCEEDED(hr) ? "success" : "failure";
}
