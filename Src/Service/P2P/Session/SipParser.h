// CSipParser: turns received KSIP text back into a CSipMessage. The text comes
// from any member of the network, so the parser works on (pointer, length)
// only (a hostile head may hold NUL bytes), checks what remains at every step,
// runs in time linear in the text, and keeps no shared state: each call uses
// its own parser and message, on whichever thread (main or tunnel) receives.
// Nothing of the text is traced: KSIP bodies carry the setup token.
#pragma once

#include <cstddef>
#include <string_view>

#include "SipMessage.h"

class CSipParser {
public:
    // Fills message (reset first) from text: head up to the first "\r\n\r\n",
    // every later byte as the body. E_POINTER for a null message; E_INVALIDARG
    // for no head end or an empty mandatory value; E_FAIL for any syntax error,
    // unknown method or header, or a number beyond 32 bits; E_OUTOFMEMORY. On
    // failure the message is partly filled. In every case the message keeps the
    // header list as received (the headers are not stale).
    HRESULT Parse(const char* text, size_t length, CSipMessage* message);

private:
    HRESULT _Parse(const char* text, size_t length);
    HRESULT _ParseStartLine(std::string_view line);
    HRESULT _ParseHeaderLine(std::string_view line, size_t lineNumber);

    CSipMessage* m_message = nullptr; // held only during Parse
};
