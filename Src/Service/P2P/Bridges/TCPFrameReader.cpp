#include "TCPFrameReader.h"

BOOL IsTcpHelloFrame(const BYTE* payload, size_t length)
{
    const void* nul = length ? memchr(payload, 0, length) : nullptr;
    if (!nul) return FALSE;
    size_t text = static_cast<size_t>(static_cast<const BYTE*>(nul) - payload);
    return text == 3 && memcmp(payload, "foo", 3) == 0;
}
