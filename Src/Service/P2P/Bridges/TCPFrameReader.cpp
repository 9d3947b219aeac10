/*
 * Recognises the connector's hello frame, either as a read frame or in peeked stream bytes.
 */
#include "TCPFrameReader.h"

BOOL IsTcpHelloFrame(const BYTE* payload, size_t length)
{
    // Bytes after the first NUL are not checked, so a longer frame that starts with "foo" and a
    // NUL still counts as a hello.
    const void* nul = length ? memchr(payload, 0, length) : nullptr;
    if (!nul) return FALSE;
    size_t text = static_cast<size_t>(static_cast<const BYTE*>(nul) - payload);
    return text == 3 && memcmp(payload, "foo", 3) == 0;
}

ETcpHelloPeek TcpHelloPeek(const BYTE* bytes, size_t length)
{
    if (length >= TCP_FRAME_PREFIX_SIZE) {
        const DWORD frame = GetTcpFramePrefix(bytes);
        // A complete prefix below 4 or above 1400 cannot frame a hello.
        if (frame < sizeof TCP_HELLO_PAYLOAD || frame > TCP_FRAME_MAX_PAYLOAD) return ETcpHelloPeek::None;
    }
    for (size_t i = TCP_FRAME_PREFIX_SIZE; i < length && i < TCP_HELLO_PEEK_SIZE; ++i)
        if (bytes[i] != TCP_HELLO_PAYLOAD[i - TCP_FRAME_PREFIX_SIZE]) return ETcpHelloPeek::None;
    return length >= TCP_HELLO_PEEK_SIZE ? ETcpHelloPeek::Whole : ETcpHelloPeek::Partial;
}
