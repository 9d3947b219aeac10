#include "SipParser.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "GetNextToken.h"
#include "Result.h"
#include "TraceLog.h"

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kCrLf = "\r\n";

HRESULT Refuse(HRESULT hr, const char* why, size_t lineNumber)
{
    // The reason and the line number only: the text itself may carry secrets.
    g_TraceLog.TraceD(TRACE_CAT_ALL, "KSIP parser: %s (line %zu, hr=0x%x)", why, lineNumber,
                      static_cast<unsigned>(hr));
    return hr;
}

// Reads one or more decimal digits at *pos into a 32-bit value: false when no
// digit stands there or the value does not fit 32 bits (accumulated in 64 bits
// and stopped as soon as it overflows, so 2^32 + 200 never reads as 200).
bool ReadNumber(std::string_view s, size_t* pos, DWORD* value)
{
    size_t i = *pos;
    uint64_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        n = n * 10 + static_cast<uint64_t>(s[i] - '0');
        if (n > 0xFFFFFFFFull) return false;
        i++;
    }
    if (i == *pos) return false;
    *pos = i;
    *value = static_cast<DWORD>(n);
    return true;
}

// The version at the start of s: "KSIP", "/", digits, ".", digits. *end gets
// the position after the minor digits.
bool ReadVersion(std::string_view s, DWORD* major, DWORD* minor, size_t* end)
{
    if (s.size() < 4 || s.substr(0, 4) != "KSIP") return false;
    size_t i = 4;
    if (i >= s.size() || s[i] != '/') return false;
    i++;
    if (!ReadNumber(s, &i, major)) return false;
    if (i >= s.size() || s[i] != '.') return false;
    i++;
    if (!ReadNumber(s, &i, minor)) return false;
    *end = i;
    return true;
}

std::string_view Trim(std::string_view s)
{
    constexpr std::string_view blanks = " \t\f\v\n\r";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::string_view();
    const size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

} // namespace

HRESULT CSipParser::Parse(const char* text, size_t length, CSipMessage* message)
{
    if (message == nullptr) return E_POINTER;
    m_message = message;
    HRESULT hr;
    try {
        message->Clear();
        hr = text == nullptr ? Refuse(E_INVALIDARG, "no text", 0) : _Parse(text, length);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    message->m_headersStale = false;
    m_message = nullptr;
    return hr;
}

HRESULT CSipParser::_Parse(const char* text, size_t length)
{
    // 1. Head and body: the head runs up to and including the first "\r\n\r\n".
    const std::string_view all(text, length);
    const size_t headEnd = all.find(kHeadEnd);
    if (headEnd == std::string_view::npos) return Refuse(E_INVALIDARG, "no end of head", 0);
    const size_t headLength = headEnd + kHeadEnd.size();
    m_message->m_body.assign(reinterpret_cast<const BYTE*>(text) + headLength,
                             reinterpret_cast<const BYTE*>(text) + length);

    // 2. Unfold and collapse blanks in one pass: a "\r\n" followed by a blank or
    // a tab is dropped (the next line continues this one), and every run of
    // blanks and tabs, across such folds too, becomes one blank.
    std::string head;
    head.reserve(headLength);
    for (size_t i = 0; i < headLength; i++) {
        const char c = text[i];
        if (c == '\r' && i + 2 < headLength && text[i + 1] == '\n' && (text[i + 2] == ' ' || text[i + 2] == '\t')) {
            i++;
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (head.empty() || head.back() != ' ') head.push_back(' ');
            continue;
        }
        head.push_back(c);
    }

    // 3. Lines at every "\r\n"; empty lines are dropped.
    std::vector<std::string_view> lines;
    const std::string_view h(head);
    for (size_t p = 0; p < h.size();) {
        size_t q = h.find(kCrLf, p);
        if (q == std::string_view::npos) q = h.size();
        if (q > p) lines.push_back(h.substr(p, q - p));
        p = q + kCrLf.size();
    }
    if (lines.empty()) return Refuse(E_FAIL, "no start line", 0);

    // 4. Start line, 5. header lines in turn.
    HRESULT hr = _ParseStartLine(lines[0]);
    if (FAILED(hr)) return hr;
    for (size_t n = 1; n < lines.size(); n++) {
        hr = _ParseHeaderLine(lines[n], n + 1);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT CSipParser::_ParseStartLine(std::string_view line)
{
    CSipMessage& m = *m_message;
    size_t end = 0;

    if (line.size() >= 8 && line.substr(0, 8) == KSIP_VERSION_TEXT) {
        // Response: version, one blank, status code, then the reason as it stands.
        m.m_kind = SIP_KIND_RESPONSE;
        if (!ReadVersion(line, &m.m_versionMajor, &m.m_versionMinor, &end)) return Refuse(E_FAIL, "bad version", 1);
        if (end >= line.size()) return Refuse(E_FAIL, "status line ends after the version", 1);
        if (line[end] != ' ') return Refuse(E_FAIL, "text after the version", 1);
        size_t i = end + 1;
        if (!ReadNumber(line, &i, &m.m_statusCode)) return Refuse(E_FAIL, "bad status code", 1);
        if (i < line.size() && line[i] == ' ') i++;
        m.m_reason.assign(line.substr(i));
        return S_OK;
    }

    // Request: method, blank, request URI, blank, version.
    m.m_kind = SIP_KIND_REQUEST;
    const size_t b1 = line.find(' ');
    if (b1 == std::string_view::npos) return Refuse(E_FAIL, "request line ends after the method", 1);
    DWORD method = 0;
    if (!SipMethodFromName(line.data(), b1, &method)) return Refuse(E_FAIL, "unknown method", 1);
    m.m_method = method;
    const size_t b2 = line.find(' ', b1 + 1);
    if (b2 == std::string_view::npos) return Refuse(E_FAIL, "request line ends after the URI", 1);
    m.m_requestUri.assign(line.substr(b1 + 1, b2 - b1 - 1));
    const std::string_view version = line.substr(b2 + 1);
    if (!ReadVersion(version, &m.m_versionMajor, &m.m_versionMinor, &end) || end != version.size())
        return Refuse(E_FAIL, "bad version", 1);
    return S_OK;
}

HRESULT CSipParser::_ParseHeaderLine(std::string_view line, size_t lineNumber)
{
    CSipMessage& m = *m_message;

    const size_t nameEnd = line.find_first_of(" :");
    if (nameEnd == std::string_view::npos) return Refuse(E_FAIL, "header line without a name", lineNumber);
    DWORD id = 0;
    if (!SipHeaderFromName(line.data(), nameEnd, &id)) return Refuse(E_FAIL, "unknown header", lineNumber);
    if (line.substr(nameEnd, 2) != ": ") return Refuse(E_FAIL, "header name not followed by \": \"", lineNumber);
    if (line.size() <= nameEnd + 2) return Refuse(E_FAIL, "header without a value", lineNumber);

    // The rest, cut at every "," (no trimming).
    CSipHeader header;
    header.id = id;
    const std::string_view rest = line.substr(nameEnd + 2);
    for (size_t p = 0;;) {
        const size_t comma = rest.find(',', p);
        if (comma == std::string_view::npos) {
            header.values.emplace_back(rest.substr(p));
            break;
        }
        header.values.emplace_back(rest.substr(p, comma - p));
        p = comma + 1;
    }
    m.m_headers.push_back(std::move(header));
    const std::string& first = m.m_headers.back().values.front();
    const std::string_view v(first);

    // A repeated header is read again each time: the last one sets the fields.
    switch (id) {
    case eHdrCallId:
        if (v.empty()) return Refuse(E_INVALIDARG, "empty Call-ID", lineNumber);
        m.m_callId = first;
        break;
    case eHdrContentLength: {
        if (v.empty()) return Refuse(E_INVALIDARG, "empty Content-Length", lineNumber);
        size_t i = 0;
        if (!ReadNumber(v, &i, &m.m_contentLength)) return Refuse(E_FAIL, "bad Content-Length", lineNumber);
        break;
    }
    case eHdrContentType:
        if (v.empty()) return Refuse(E_INVALIDARG, "empty Content-Type", lineNumber);
        m.m_contentType = first;
        break;
    case eHdrCSeq: {
        size_t i = 0;
        if (!ReadNumber(v, &i, &m.m_cseq)) return Refuse(E_FAIL, "bad CSeq", lineNumber);
        break;
    }
    case eHdrFrom:
    case eHdrTo: {
        if (v.empty()) return Refuse(E_INVALIDARG, "empty party", lineNumber);
        const size_t lt = v.rfind('<');
        if (lt == std::string_view::npos || v.substr(lt, 3) != "<k:") return Refuse(E_FAIL, "bad party", lineNumber);
        const size_t gt = v.find('>', lt + 3);
        if (gt == std::string_view::npos) return Refuse(E_FAIL, "bad party", lineNumber);
        std::string& identity = id == eHdrTo ? m.m_toId : m.m_fromId;
        std::string& display = id == eHdrTo ? m.m_toDisplay : m.m_fromDisplay;
        display.assign(Trim(v.substr(0, lt)));
        identity.assign(v.substr(lt + 3, gt - lt - 3));
        break;
    }
    case eHdrVia: {
        // Protocol token first (skipped), then parameters; "r201=" sets the branch.
        int pos = 0;
        GetNextToken(first, ";", &pos);
        for (std::string token = GetNextToken(first, ";", &pos); !token.empty();
             token = GetNextToken(first, ";", &pos)) {
            const size_t eq = token.find('=');
            if (eq != std::string::npos && token.compare(0, eq, KSIP_VIA_BRANCH) == 0)
                m.m_viaBranch = token.substr(eq + 1);
        }
        break;
    }
    case eHdrAuthorization:
    case eHdrWWWAuthenticate: {
        if (v.size() < 4 || v.substr(0, 4) != "r202") return Refuse(E_FAIL, "unknown authentication scheme", lineNumber);
        int pos = 0;
        GetNextToken(first, " ", &pos);
        std::string credential = GetNextToken(first, " ", &pos);
        if (credential.empty()) return Refuse(E_INVALIDARG, "empty authentication value", lineNumber);
        if (id == eHdrAuthorization) {
            m.m_hasAuthorization = true;
            m.m_authorization = std::move(credential);
        } else {
            m.m_hasWWWAuthenticate = true;
            m.m_wwwAuthenticate = std::move(credential);
        }
        break;
    }
    default:
        break; // kept in the header list only
    }
    return S_OK;
}
