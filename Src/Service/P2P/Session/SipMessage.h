// CSipMessage: one KSIP message, the text signalling that two peers' master
// sessions exchange to negotiate a direct transport. Wire text: the start line,
// header lines, an empty line, then the body bytes; every head line ends in
// "\r\n". A body built here is NUL-terminated text whose length counts the NUL.
//
// Built with NewRequest / NewResponse, written with Flatten (in band, head and
// body bytes) or FlattenToString (relayed, body up to its NUL), read back with
// CSipParser. A value object owned by its one user; no shared state, so any
// thread may use its own messages.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Types.h"

// Method numbers and names, in wire order.
enum ESipMethod : DWORD {
    eSipAck = 0,
    eSipBye = 1,
    eSipCancel = 2,
    eSipInfo = 3,
    eSipInvite = 4,
    eSipRefer = 5,
};

// Header ids. Ids 13, 14, 15 and 18 share the name "??"; read back, "??" is 13.
enum ESipHeader : DWORD {
    eHdrAccept = 0,
    eHdrAcceptEncoding = 1,
    eHdrAllow = 2,
    eHdrAuthorization = 3,
    eHdrCallId = 4,
    eHdrContentEncoding = 5,
    eHdrContentLength = 6,
    eHdrContentType = 7,
    eHdrCSeq = 8,
    eHdrDate = 9,
    eHdrFrom = 10,
    eHdrMaxForwards = 11,
    eHdrMimeVersion = 12,
    eHdrUnnamed13 = 13,
    eHdrUnnamed14 = 14,
    eHdrUnnamed15 = 15,
    eHdrRequire = 16,
    eHdrRetryAfter = 17,
    eHdrUnnamed18 = 18,
    eHdrTimestamp = 19,
    eHdrTo = 20,
    eHdrUserAgent = 21,
    eHdrVia = 22,
    eHdrWarning = 23,
    eHdrWWWAuthenticate = 24,
};

// Kinds of message.
constexpr DWORD SIP_KIND_REQUEST = 0;
constexpr DWORD SIP_KIND_RESPONSE = 1;

// The protocol token of start lines and of Via; the Via parameter naming the branch.
constexpr const char* KSIP_VERSION_TEXT = "KSIP/1.0";
constexpr const char* KSIP_VIA_BRANCH = "r201";

// Name of a method (null outside 0-5); the method of a name (false when unknown).
const char* SipMethodName(DWORD method);
bool SipMethodFromName(const char* name, size_t length, DWORD* method);
// Name of a header id (null when unknown); the id of a name, exact and case
// sensitive, first row of the table (false when unknown).
const char* SipHeaderName(DWORD id);
bool SipHeaderFromName(const char* name, size_t length, DWORD* id);
// Reason text of a status code (null when the table has none).
const char* SipReasonText(DWORD statusCode);

// One header line: its id and its values in order (joined by "," on the wire).
struct CSipHeader {
    DWORD id = 0;
    std::vector<std::string> values;
};

class CSipMessage {
public:
    CSipMessage() = default;
    CSipMessage(const CSipMessage&) = default;
    CSipMessage& operator=(const CSipMessage&) = default;

    // A request from one party to another: the Via branch is a fresh random
    // GUID text; Call-ID, CSeq and body are left empty. Null when memory runs out.
    static std::unique_ptr<CSipMessage> NewRequest(DWORD method, const std::string& toId,
                                                   const std::string& toDisplay, const std::string& fromId,
                                                   const std::string& fromDisplay);
    // The response to a request: To and From swapped, CSeq number + 1 (same
    // method text), the same Call-ID and Via branch; the reason comes from the
    // table. Null when memory runs out.
    static std::unique_ptr<CSipMessage> NewResponse(DWORD statusCode, const CSipMessage& request);

    // Back to the state of a new message.
    void Clear() { *this = CSipMessage(); }

    // Call-ID := the GUID's text.
    void SetCallId(const GUID& callId);
    // Content-Type := contentType ("null" when null), Content-Length := size, and
    // the old body is freed. Null bytes or size 0 leave no body (S_OK); otherwise
    // the last of the size bytes must be NUL (E_INVALIDARG) and they are copied
    // (E_OUTOFMEMORY).
    HRESULT SetBody(const char* contentType, DWORD size, const void* bytes);

    // The head text: start line, header lines, "\r\n" (headers rebuilt from the
    // fields first when a setter changed them). E_FAIL for an unknown kind, a
    // method outside 0-5, or a response code without a reason.
    HRESULT GetHeadText(std::string* head);
    // Head and body bytes in one buffer. E_UNEXPECTED (the buffer filled all the
    // same) when a body's last byte is not NUL.
    HRESULT Flatten(std::vector<BYTE>* out);
    // Head text and the body up to its first NUL (never past its length).
    HRESULT FlattenToString(std::string* out);

    DWORD GetKind() const { return m_kind; }
    DWORD GetMethod() const { return m_method; }
    const std::string& GetRequestUri() const { return m_requestUri; }
    bool HasAuthorization() const { return m_hasAuthorization; }
    const std::string& GetAuthorization() const { return m_authorization; }
    DWORD GetStatusCode() const { return m_statusCode; }
    const std::string& GetReason() const { return m_reason; }
    bool HasWWWAuthenticate() const { return m_hasWWWAuthenticate; }
    const std::string& GetWWWAuthenticate() const { return m_wwwAuthenticate; }
    DWORD GetVersionMajor() const { return m_versionMajor; }
    DWORD GetVersionMinor() const { return m_versionMinor; }
    const std::string& GetToId() const { return m_toId; }
    const std::string& GetToDisplay() const { return m_toDisplay; }
    const std::string& GetFromId() const { return m_fromId; }
    const std::string& GetFromDisplay() const { return m_fromDisplay; }
    const std::string& GetContentType() const { return m_contentType; }
    DWORD GetContentLength() const { return m_contentLength; }
    DWORD GetCSeq() const { return m_cseq; }
    const std::string& GetCSeqMethod() const { return m_cseqMethod; }
    const std::string& GetViaBranch() const { return m_viaBranch; }
    const std::string& GetCallId() const { return m_callId; }
    DWORD GetMaxForwards() const { return m_maxForwards; }
    const std::vector<CSipHeader>& GetHeaders() const { return m_headers; }
    // The body bytes, read in place (empty when there is none).
    const std::vector<BYTE>& GetBody() const { return m_body; }
    bool HeadersStale() const { return m_headersStale; }

private:
    friend class CSipParser;

    // Empties the header list and appends To, From, Via, CSeq, Call-ID,
    // Max-Forwards, Content-Type and Content-Length from the fields.
    void _RebuildHeaders();

    DWORD m_kind = SIP_KIND_REQUEST;
    DWORD m_method = eSipAck;
    std::string m_requestUri;
    bool m_hasAuthorization = false;
    std::string m_authorization;
    DWORD m_statusCode = 0;
    std::string m_reason;          // empty: the reason table gives it
    bool m_hasWWWAuthenticate = false;
    std::string m_wwwAuthenticate;
    DWORD m_versionMinor = 0;
    DWORD m_versionMajor = 0;
    std::string m_toId;
    std::string m_toDisplay;
    std::string m_fromId;
    std::string m_fromDisplay;
    std::string m_contentType = "null";
    DWORD m_contentLength = 0;
    DWORD m_cseq = 0;
    std::string m_cseqMethod;
    std::string m_viaBranch;
    std::string m_callId;
    DWORD m_maxForwards = 0;       // nothing sets it: written as 0
    std::vector<CSipHeader> m_headers;
    std::vector<BYTE> m_body;
    bool m_headersStale = true;    // rebuild m_headers from the fields before writing
};
