/*
 * Builds KSIP messages and writes them out as wire text. Lookups for method names, header names
 * and reason phrases scan constant tables in order, and CSipParser uses the same lookups to read
 * messages back. The factories and setters fill the message fields. SetCallId and SetBody also
 * mark the header list stale, so the next GetHeadText rebuilds it before writing the start line,
 * one line per header and the closing empty line. Flatten and FlattenToString both start from
 * GetHeadText and then append the body as raw bytes or as text.
 */
#include "SipMessage.h"

#include <cstring>
#include <new>
#include <uuid/uuid.h>

#include "GuidText.h"
#include "Result.h"

namespace {

// Indexed by ESipMethod, so each method's number is its position here: eSipInvite (4) gives
// "INVITE".
const char* const kMethodNames[] = {"ACK", "BYE", "CANCEL", "INFO", "INVITE", "REFER"};

struct HeaderRow {
    DWORD id;
    const char* name;
};

// Searched in this order: the first row whose name matches wins.
const HeaderRow kHeaders[] = {
    {eHdrAccept, "Accept"},
    {eHdrAcceptEncoding, "Accept-Encoding"},
    {eHdrAllow, "Allow"},
    {eHdrCallId, "Call-ID"},
    {eHdrContentEncoding, "Content-Encoding"},
    {eHdrContentLength, "Content-Length"},
    {eHdrContentType, "Content-Type"},
    {eHdrCSeq, "CSeq"},
    {eHdrDate, "Date"},
    {eHdrFrom, "From"},
    {eHdrMaxForwards, "Max-Forwards"},
    {eHdrMimeVersion, "MIME-Version"},
    {eHdrUnnamed13, "??"},
    {eHdrUnnamed14, "??"},
    {eHdrUnnamed15, "??"},
    {eHdrRequire, "Require"},
    {eHdrRetryAfter, "Retry-After"},
    {eHdrUnnamed18, "??"},
    {eHdrTimestamp, "Timestamp"},
    {eHdrTo, "To"},
    {eHdrUserAgent, "User-Agent"},
    {eHdrVia, "Via"},
    {eHdrWarning, "Warning"},
    {eHdrAuthorization, "Authorization"},
    {eHdrWWWAuthenticate, "WWW-Authenticate"},
};

struct ReasonRow {
    DWORD code;
    const char* reason;
};

// Looked up by exact code with no class fallback, so a code missing here, such as 202, has no
// reason text.
const ReasonRow kReasons[] = {
    {180, "Ringing"},        {200, "OK"},                 {400, "Bad Request"},
    {401, "Unauthorized"},   {403, "Forbidden"},          {404, "Not Found"},
    {405, "Not Allowed"},    {408, "Timeout"},            {413, "Too Large"},
    {481, "No Such Call"},   {486, "Busy"},               {487, "Request Terminated"},
    {488, "Unacceptable"},   {493, "Undecipherable"},     {500, "Internal Error"},
    {501, "Not Implemented"}, {505, "Unsupported Version"}, {603, "Decline"},
    {606, "Unacceptable"},
};

// The length check comes first, so memcmp never reads past the end of known, and name need not be
// NUL-terminated.
bool Equals(const char* name, size_t length, const char* known)
{
    return std::strlen(known) == length && std::memcmp(name, known, length) == 0;
}

// Wraps an identity as the parser's "<k:...>" form, so "abc" becomes "<k:abc>". The reserved 4
// covers "<k:" and ">". Display names are not written.
std::string AngleIdentity(const std::string& id)
{
    std::string value;
    value.reserve(id.size() + 4);
    value.append("<k:").append(id).append(1, '>');
    return value;
}

// Builds a header with exactly one value, so no "," joining happens when it is written.
CSipHeader OneValue(DWORD id, std::string value)
{
    CSipHeader header;
    header.id = id;
    header.values.push_back(std::move(value));
    return header;
}

} // namespace

const char* SipMethodName(DWORD method)
{
    return method < sizeof kMethodNames / sizeof kMethodNames[0] ? kMethodNames[method] : nullptr;
}

// Name and length must match a table entry exactly and case-sensitively: "invite" or "INVITEX" is
// refused.
bool SipMethodFromName(const char* name, size_t length, DWORD* method)
{
    for (DWORD m = 0; m < sizeof kMethodNames / sizeof kMethodNames[0]; m++) {
        if (Equals(name, length, kMethodNames[m])) {
            *method = m;
            return true;
        }
    }
    return false;
}

const char* SipHeaderName(DWORD id)
{
    for (const HeaderRow& row : kHeaders)
        if (row.id == id) return row.name;
    return nullptr;
}

bool SipHeaderFromName(const char* name, size_t length, DWORD* id)
{
    for (const HeaderRow& row : kHeaders) {
        if (Equals(name, length, row.name)) {
            *id = row.id;
            return true;
        }
    }
    return false;
}

const char* SipReasonText(DWORD statusCode)
{
    for (const ReasonRow& row : kReasons)
        if (row.code == statusCode) return row.reason;
    return nullptr;
}

std::unique_ptr<CSipMessage> CSipMessage::NewRequest(DWORD method, const std::string& toId,
                                                     const std::string& toDisplay, const std::string& fromId,
                                                     const std::string& fromDisplay)
{
    try {
        std::unique_ptr<CSipMessage> message(new CSipMessage);
        message->m_kind = SIP_KIND_REQUEST;
        message->m_method = method;
        message->m_toId = toId;
        message->m_toDisplay = toDisplay;
        message->m_fromId = fromId;
        message->m_fromDisplay = fromDisplay;

        // A fresh random UUID per request gives each request its own Via branch, and responses
        // copy that branch back.
        uuid_t bytes;
        uuid_generate(bytes);
        GUID branch;
        static_assert(sizeof branch == sizeof bytes, "a GUID is 16 bytes");
        std::memcpy(&branch, bytes, sizeof branch);
        message->m_viaBranch = GuidToStdString(branch);
        return message;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// m_reason stays empty, so GetHeadText takes the reason from kReasons. For example, 486 is written
// as "KSIP/1.0 486 Busy".
std::unique_ptr<CSipMessage> CSipMessage::NewResponse(DWORD statusCode, const CSipMessage& request)
{
    try {
        std::unique_ptr<CSipMessage> message(new CSipMessage);
        message->m_kind = SIP_KIND_RESPONSE;
        message->m_statusCode = statusCode;
        message->m_toId = request.m_fromId;
        message->m_toDisplay = request.m_fromDisplay;
        message->m_fromId = request.m_toId;
        message->m_fromDisplay = request.m_toDisplay;
        message->m_cseqMethod = request.m_cseqMethod;
        // The response carries the request's number plus one: a request with CSeq 5 gets a
        // response with CSeq 6.
        message->m_cseq = request.m_cseq + 1;
        message->m_callId = request.m_callId;
        message->m_viaBranch = request.m_viaBranch;
        return message;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CSipMessage::SetCallId(const GUID& callId)
{
    m_headersStale = true;
    m_callId = GuidToStdString(callId);
}

// Content-Type and Content-Length are set before the body is checked, so an E_INVALIDARG return
// still leaves them changed and the body empty.
HRESULT CSipMessage::SetBody(const char* contentType, DWORD size, const void* bytes)
{
    m_headersStale = true;
    try {
        m_contentType = contentType != nullptr ? contentType : "null";
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_contentLength = size;
    // Swapping with an empty vector frees the old storage, which clear() would keep.
    std::vector<BYTE>().swap(m_body);
    if (bytes == nullptr || size == 0) return S_OK;

    const BYTE* b = static_cast<const BYTE*>(bytes);
    // size is at least 1 here, so size - 1 is in range. Content-Length counts this NUL: the bytes
    // "hi\0" give size 3.
    if (b[size - 1] != 0) return E_INVALIDARG;
    try {
        m_body.assign(b, b + size);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CSipMessage::_RebuildHeaders()
{
    m_headers.clear();
    m_headers.push_back(OneValue(eHdrTo, AngleIdentity(m_toId)));
    m_headers.push_back(OneValue(eHdrFrom, AngleIdentity(m_fromId)));
    // Produces "KSIP/1.0;r201=<branch>", the form whose r201 parameter the parser reads back into
    // m_viaBranch.
    m_headers.push_back(OneValue(eHdrVia, std::string(KSIP_VERSION_TEXT) + ";" + KSIP_VIA_BRANCH + "=" + m_viaBranch));
    m_headers.push_back(OneValue(eHdrCSeq, std::to_string(m_cseq) + " " + m_cseqMethod));
    m_headers.push_back(OneValue(eHdrCallId, m_callId));
    m_headers.push_back(OneValue(eHdrMaxForwards, std::to_string(m_maxForwards)));
    m_headers.push_back(OneValue(eHdrContentType, m_contentType));
    m_headers.push_back(OneValue(eHdrContentLength, std::to_string(m_contentLength)));
}

HRESULT CSipMessage::GetHeadText(std::string* head)
{
    if (head == nullptr) return E_INVALIDARG;
    try {
        // A parsed message is not stale (the parser clears the flag), so its header list is
        // written exactly as it was read, with any repeated or unnamed headers included.
        if (m_headersStale) {
            _RebuildHeaders();
            m_headersStale = false;
        }

        std::string text;
        if (m_kind == SIP_KIND_REQUEST) {
            const char* method = SipMethodName(m_method);
            if (method == nullptr) return E_FAIL;
            text.append(method).append(" KESTA:").append(m_toId).append(1, ' ').append(KSIP_VERSION_TEXT);
        } else if (m_kind == SIP_KIND_RESPONSE) {
            // A non-empty m_reason wins. Otherwise the table must know the code, or the head is
            // refused with E_FAIL.
            const char* tableReason = m_reason.empty() ? SipReasonText(m_statusCode) : nullptr;
            if (m_reason.empty() && tableReason == nullptr) return E_FAIL;
            text.append(KSIP_VERSION_TEXT).append(1, ' ').append(std::to_string(m_statusCode)).append(1, ' ');
            text.append(tableReason != nullptr ? std::string(tableReason) : m_reason);
        } else {
            return E_FAIL;
        }
        text.append("\r\n");

        // Each header id must have a name in kHeaders. Values are joined with "," and no blank,
        // the same cut the parser makes.
        for (const CSipHeader& header : m_headers) {
            const char* name = SipHeaderName(header.id);
            if (name == nullptr) return E_FAIL;
            text.append(name).append(": ");
            for (size_t i = 0; i < header.values.size(); i++) {
                if (i > 0) text.append(1, ',');
                text.append(header.values[i]);
            }
            text.append("\r\n");
        }
        text.append("\r\n");
        *head = std::move(text);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CSipMessage::Flatten(std::vector<BYTE>* out)
{
    if (out == nullptr) return E_INVALIDARG;
    std::string head;
    HRESULT hr = GetHeadText(&head);
    if (FAILED(hr)) return hr;
    try {
        out->resize(head.size() + m_body.size());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(out->data(), head.data(), head.size());
    if (!m_body.empty()) std::memcpy(out->data() + head.size(), m_body.data(), m_body.size());
    // Bodies built by SetBody always end in NUL. A parsed body is the raw bytes after the head, so
    // it can fail this check even though out is already filled.
    return !m_body.empty() && m_body.back() != 0 ? E_UNEXPECTED : S_OK;
}

HRESULT CSipMessage::FlattenToString(std::string* out)
{
    if (out == nullptr) return E_INVALIDARG;
    std::string head;
    HRESULT hr = GetHeadText(&head);
    if (FAILED(hr)) return hr;
    try {
        const BYTE* body = m_body.data();
        // When the body is empty, memchr is skipped because data() may be null. Without a NUL the
        // whole body is appended.
        const void* nul = m_body.empty() ? nullptr : std::memchr(body, 0, m_body.size());
        const size_t textLength = nul ? static_cast<const BYTE*>(nul) - body : m_body.size();
        head.append(reinterpret_cast<const char*>(body), textLength);
        *out = std::move(head);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
