// Outbound proxy negotiation, one request and one answer at a time:
//   Connect (caller's thread) -> device connects to the proxy
//   OnConnected (receive thread) -> first request
//   OnReceive (receive thread) -> answers, further requests, ProxyCallback_OnConnect
// Credentials and the request texts that carry them are never traced, and the
// buffers that held them are wiped once sent.
#include "ProxyClient.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "SocketCore.h"
#include "TraceLog.h"

namespace {

// A host that goes out inside a request must be a plain name or address: CR, LF,
// spaces or control bytes would let it smuggle lines into an HTTP request.
bool IsSafeHostText(const std::string& host)
{
    if (host.empty()) return false;
    // Bytes 0x00 through 0x20 (controls, space, tab, CR, LF) and DEL are refused. Because c is
    // unsigned, bytes above 0x7F pass.
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

// Wipes a buffer that held credentials before it is freed.
template <class T> void Wipe(T& buffer)
{
    // The check keeps &buffer[0] off an empty container. OPENSSL_cleanse is a wipe that the
    // compiler may not drop, unlike a memset of memory that is about to be freed.
    if (!buffer.empty()) OPENSSL_cleanse(&buffer[0], buffer.size());
}

// The status code of "HTTP/x.y ddd ...", or -1.
int ParseHttpStatus(const std::string& answer)
{
    // Only the first line counts; with no CR or LF, the whole text is that line. Example:
    // "HTTP/1.1 200 OK" gives sp 8, then 9 after the spaces, digits 2, 0, 0 and code 200.
    size_t end = answer.find_first_of("\r\n");
    std::string line = answer.substr(0, end);
    if (line.compare(0, 5, "HTTP/") != 0) return -1;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) return -1;
    while (sp < line.size() && line[sp] == ' ') ++sp;
    if (sp + 3 > line.size()) return -1;
    int code = 0;
    for (size_t i = sp; i < sp + 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return -1;
        code = code * 10 + (line[i] - '0');
    }
    // The code must end the line or be followed by a space, so "HTTP/1.1 2000" gives -1 and not
    // 200.
    if (sp + 3 < line.size() && line[sp + 3] != ' ') return -1;
    return code;
}

} // namespace

CProxyClient::~CProxyClient()
{
    Wipe(m_user);
    Wipe(m_password);
}

void CProxyClient::_ResetAnswer()
{
    m_httpAnswer.clear();
    m_expected = 0;
    m_received = 0;
}

HRESULT CProxyClient::Setup(int type, IProxyConnectorCallback* callback, const char* proxyHost, in_port_t proxyPort,
                            BOOL authenticate, const char* user, const char* password)
{
    // The negotiation state is reset even when the type is refused below. A refused type leaves
    // the type, callback, host and credentials as they were.
    _ResetAnswer();
    m_step = 0;
    m_command = 0;
    switch (type) {
    // Without a proxy, only the type and callback are stored, and Connect then hands the target
    // straight to the callback.
    case PROXY_PROTOCOL_NONE:
        m_type = type;
        m_callback = callback;
        return S_OK;
    case PROXY_PROTOCOL_SOCKS4_OLD:
    case PROXY_PROTOCOL_SOCKS4:
    case PROXY_PROTOCOL_SOCKS5:
    case PROXY_PROTOCOL_HTTP:
        break;
    default:
        return E_FAIL;
    }
    // Credentials are used only by SOCKS5 and HTTP, and only with authenticate set and a user
    // given; a NULL password then counts as empty.
    bool withCredentials = (type == PROXY_PROTOCOL_SOCKS5 || type == PROXY_PROTOCOL_HTTP) && user != nullptr && authenticate;
    // The length check runs before anything is stored, so a refused Setup keeps the previous
    // proxy.
    if (withCredentials && type == PROXY_PROTOCOL_SOCKS5) {
        // Each length travels in one byte: a longer value is refused, never cut.
        if (strlen(user) > 255 || (password != nullptr && strlen(password) > 255)) {
            g_TraceLog.TraceE(TRACE_ERROR | TRACE_CAT_SOCKET, "CProxyClient::Setup: SOCKS5 user name or password over 255 bytes");
            return E_INVALIDARG;
        }
    }
    m_type = type;
    m_callback = callback;
    m_proxyHost = proxyHost ? proxyHost : "";
    m_proxyPort = proxyPort;
    // The old values are zeroed in place before clear, which alone would leave their bytes in
    // memory.
    Wipe(m_user);
    Wipe(m_password);
    m_user.clear();
    m_password.clear();
    m_authenticate = FALSE;
    if (withCredentials) {
        m_user = user;
        m_password = password ? password : "";
        m_authenticate = TRUE;
    }
    return S_OK;
}

HRESULT CProxyClient::Connect(const char* host, in_port_t port)
{
    if (host == nullptr || m_callback == nullptr) return E_INVALIDARG;
    if (m_type == PROXY_PROTOCOL_NONE) return m_callback->ProxyCallback_Connect(host, port);

    std::string target = host;
    // The host is checked as given, because the HTTP request carries this text even when the name
    // resolves.
    if (!IsSafeHostText(target)) {
        g_TraceLog.TraceE(TRACE_ERROR | TRACE_CAT_SOCKET, "CProxyClient::Connect: target host holds spaces or control bytes");
        return E_INVALIDARG;
    }
    in_addr_t a = 0;
    // When the local lookup fails, address 0 marks the target for resolution by the proxy
    // (SOCKS4a, or the SOCKS5 name form).
    if (FAILED(_ResolveTarget(host, &a))) {
        g_TraceLog.TraceD(TRACE_DEBUG | TRACE_CAT_ALL, "CProxyClient::Connect failed to resolve DNS name %s", host);
        a = 0; // the proxy resolves the name
    }
    // A name goes into a SOCKS request only when it is unresolved, and then must fit in 255 bytes
    // (SOCKS5 sends the length in one byte). HTTP carries the name as text, so no limit applies.
    if (a == 0 && m_type != PROXY_PROTOCOL_HTTP && target.size() > 255) {
        g_TraceLog.TraceE(TRACE_ERROR | TRACE_CAT_SOCKET, "CProxyClient::Connect: target name over 255 bytes");
        return E_INVALIDARG;
    }
    m_targetAddr = a;
    // Network order lets the two port bytes be copied straight into SOCKS requests; the HTTP
    // request converts the port back with ntohs.
    m_targetPort = htons(port);
    m_targetHost = target;
    m_step = 0;
    _ResetAnswer();
    // The receive thread may call OnConnected before ProxyCallback_Connect returns.
    m_command = 1;
    return m_callback->ProxyCallback_Connect(m_proxyHost.c_str(), m_proxyPort);
}

HRESULT CProxyClient::_ResolveTarget(const char* host, in_addr_t* address) { return ResolveIPv4(host, address); }

HRESULT CProxyClient::OnConnected()
{
    // Valid once per Connect, with command 1 and nothing sent yet. A call without Connect, or a
    // second call, gets E_FAIL and sends nothing.
    if (m_command != 1 || m_step > 0 || m_callback == nullptr) return E_FAIL;
    _ResetAnswer();
    HRESULT hr;
    switch (m_type) {
    case PROXY_PROTOCOL_SOCKS4_OLD:
    case PROXY_PROTOCOL_SOCKS4:
        hr = _SendSocks4Request();
        break;
    case PROXY_PROTOCOL_SOCKS5:
        hr = _SendSocks5Greeting();
        break;
    case PROXY_PROTOCOL_HTTP:
        hr = _SendHttpConnect();
        break;
    default:
        return E_FAIL;
    }
    if (FAILED(hr)) return hr;
    // Step 1 marks the first request as sent, which OnReceive needs before it reads any answer;
    // ProxyCallback_Receive then asks the device to read.
    m_step = 1;
    return m_callback->ProxyCallback_Receive();
}

HRESULT CProxyClient::_SendSocks4Request()
{
    std::vector<BYTE> req;
    req.reserve(10 + m_targetHost.size());
    req.push_back(4);
    req.push_back(1);
    const BYTE* port = reinterpret_cast<const BYTE*>(&m_targetPort);
    req.insert(req.end(), port, port + 2);
    if (m_targetAddr != 0) {
        const BYTE* addr = reinterpret_cast<const BYTE*>(&m_targetAddr);
        req.insert(req.end(), addr, addr + 4);
        req.push_back(0); // empty user id
    } else {
        // SOCKS 4a: 0.0.0.1 asks the proxy to resolve the name that follows.
        const BYTE invalid[4] = {0, 0, 0, 1};
        req.insert(req.end(), invalid, invalid + 4);
        req.push_back(0);
        req.insert(req.end(), m_targetHost.begin(), m_targetHost.end());
        req.push_back(0);
    }
    return m_callback->ProxyCallback_Send(req.data(), static_cast<DWORD>(req.size()));
}

HRESULT CProxyClient::_SendSocks5Greeting()
{
    // The SOCKS5 greeting is version 5, the count of methods, then the methods. With credentials,
    // both 0 and 2 are offered and the proxy picks one.
    const BYTE plain[3] = {5, 1, 0};
    const BYTE withAuth[4] = {5, 2, 0, 2};
    if (m_authenticate) return m_callback->ProxyCallback_Send(withAuth, sizeof withAuth);
    return m_callback->ProxyCallback_Send(plain, sizeof plain);
}

HRESULT CProxyClient::_SendSocks5Auth()
{
    // RFC 1929: version 1, ULEN, user, PLEN, password. Lengths were checked by Setup.
    std::vector<BYTE> req;
    // Example: user "bob" and password "pw" give 01 03 b o b 02 p w, which is eight bytes.
    req.reserve(3 + m_user.size() + m_password.size());
    req.push_back(1);
    req.push_back(static_cast<BYTE>(m_user.size()));
    req.insert(req.end(), m_user.begin(), m_user.end());
    req.push_back(static_cast<BYTE>(m_password.size()));
    req.insert(req.end(), m_password.begin(), m_password.end());
    HRESULT hr = m_callback->ProxyCallback_Send(req.data(), static_cast<DWORD>(req.size()));
    // The buffer is wiped whatever the send returned, so this copy of the credentials never
    // outlives the call.
    Wipe(req);
    return hr;
}

HRESULT CProxyClient::_SendSocks5Connect()
{
    // SOCKS5 CONNECT layout: 5, 1, 0, then address type 1 with four bytes, or type 3 with a length
    // byte and the name, then the port. Example: an IPv4 target gives 10 bytes, and "example.org"
    // gives 4+1+11+2 = 18.
    std::vector<BYTE> req;
    req.reserve(7 + m_targetHost.size());
    req.push_back(5);
    req.push_back(1);
    req.push_back(0);
    if (m_targetAddr != 0) {
        req.push_back(1);
        const BYTE* addr = reinterpret_cast<const BYTE*>(&m_targetAddr);
        req.insert(req.end(), addr, addr + 4);
    } else {
        req.push_back(3);
        req.push_back(static_cast<BYTE>(m_targetHost.size())); // at most 255, checked by Connect
        req.insert(req.end(), m_targetHost.begin(), m_targetHost.end());
    }
    const BYTE* port = reinterpret_cast<const BYTE*>(&m_targetPort);
    req.insert(req.end(), port, port + 2);
    return m_callback->ProxyCallback_Send(req.data(), static_cast<DWORD>(req.size()));
}

HRESULT CProxyClient::_SendHttpConnect()
{
    // The target is the name as given plus the port in host order, e.g. "example.org:443"; the
    // resolved address is never used for HTTP.
    const std::string target = m_targetHost + ":" + std::to_string(ntohs(m_targetPort));
    std::string req;
    if (!m_authenticate) {
        req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    } else {
        std::string credentials = m_user + ":" + m_password;
        // Base64 takes four characters per started group of three bytes, plus one for the NUL that
        // EVP_EncodeBlock writes. Example: "bob:pw" (6 bytes) needs 8 + 1; the call returns 8, and
        // the resize drops the NUL.
        std::string b64(4 * ((credentials.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]),
                                reinterpret_cast<const unsigned char*>(credentials.data()),
                                static_cast<int>(credentials.size()));
        b64.resize(n > 0 ? static_cast<size_t>(n) : 0);
        req = "CONNECT " + target + " HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: " + target +
              "\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n"
              "Proxy-Authorization: Basic " + b64 + "\r\n\r\n";
        // Both the clear text and the Base64 form of the password are zeroed once the request text
        // is built.
        Wipe(credentials);
        Wipe(b64);
    }
    HRESULT hr = m_callback->ProxyCallback_Send(reinterpret_cast<const BYTE*>(req.data()), static_cast<DWORD>(req.size()));
    Wipe(req);
    return hr;
}

HRESULT CProxyClient::OnReceive(const BYTE* data, DWORD size, DWORD* consumed)
{
    DWORD dummy = 0;
    if (consumed == nullptr) consumed = &dummy;
    *consumed = 0;
    // With nothing in progress, or before the first request is sent, no byte is taken. The size
    // comes back as a success value, and the mask clears the top bit that would make it read as a
    // failure.
    if (m_command == 0 || m_step == 0) return static_cast<HRESULT>(size & 0x7FFFFFFF);
    if (data == nullptr && size != 0) return E_INVALIDARG;
    switch (m_type) {
    case PROXY_PROTOCOL_SOCKS4_OLD:
    case PROXY_PROTOCOL_SOCKS4:
        return m_step == 1 ? _OnSocks4Answer(data, size, consumed) : S_OK;
    case PROXY_PROTOCOL_SOCKS5:
        // The SOCKS5 steps are: 1 waits for the method choice, 2 for the authentication answer,
        // and 3 for the CONNECT answer.
        if (m_step == 1) return _OnSocks5MethodAnswer(data, size, consumed);
        if (m_step == 2) return _OnSocks5AuthAnswer(data, size, consumed);
        if (m_step == 3) return _OnSocks5ConnectAnswer(data, size, consumed);
        return S_OK;
    case PROXY_PROTOCOL_HTTP:
        return _OnHttpAnswer(data, size, consumed);
    default:
        return E_FAIL;
    }
}

// Bytes are copied until want bytes are held or the input ends, and *consumed advances with them.
// Example: with want 8, a 5-byte chunk gives S_FALSE with 5 held; a following 6-byte chunk takes 3
// and gives S_OK.
HRESULT CProxyClient::_Collect(const BYTE* data, DWORD size, DWORD* consumed, size_t want)
{
    // The largest length asked for is 255 + 7 = 262, which is exactly the size of m_answer.
    if (want > sizeof m_answer) return E_FAIL;
    m_expected = want;
    while (m_received < m_expected && *consumed < size) m_answer[m_received++] = data[(*consumed)++];
    return m_received == m_expected ? S_OK : S_FALSE;
}

void CProxyClient::_Done()
{
    // The state is reset before the callback, so the client is idle while ProxyCallback_OnConnect
    // runs. Any later bytes then pass through OnReceive unconsumed.
    _ResetAnswer();
    m_step = 0;
    m_command = 0;
    m_callback->ProxyCallback_OnConnect(S_OK);
}

HRESULT CProxyClient::_OnSocks4Answer(const BYTE* data, DWORD size, DWORD* consumed)
{
    if (_Collect(data, size, consumed, 8) != S_OK) return S_OK;
    // The SOCKS4 answer is 8 bytes: 0, then status 90 for granted. Any other pair fails, and the
    // remaining six bytes are not examined.
    if (m_answer[0] != 0 || m_answer[1] != 90) {
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "SOCKS4 proxy refused: %u %u", m_answer[0], m_answer[1]);
        return E_FAIL;
    }
    _Done();
    return S_OK;
}

HRESULT CProxyClient::_OnSocks5MethodAnswer(const BYTE* data, DWORD size, DWORD* consumed)
{
    if (_Collect(data, size, consumed, 2) != S_OK) return S_OK;
    BYTE version = m_answer[0], method = m_answer[1];
    // Method 255 means the proxy accepted none of the methods offered.
    if (version != 5 || method == 255) {
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "SOCKS5 proxy refused the methods: %u %u", version, method);
        return E_FAIL;
    }
    HRESULT hr;
    // Method 0 needs no login, so the CONNECT follows at once and the step goes from 1 to 3.
    // Method 2 is accepted only when it was offered, and the step then goes to 2.
    if (method == 0) {
        hr = _SendSocks5Connect();
        m_step += 2;
    } else if (method == 2 && m_authenticate) {
        hr = _SendSocks5Auth();
        m_step += 1;
    } else {
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "SOCKS5 proxy chose method %u, which was not offered", method);
        return E_FAIL;
    }
    // Clearing the counts makes the next answer collect from m_answer[0] instead of being appended
    // after this one.
    _ResetAnswer();
    return hr;
}

HRESULT CProxyClient::_OnSocks5AuthAnswer(const BYTE* data, DWORD size, DWORD* consumed)
{
    if (_Collect(data, size, consumed, 2) != S_OK) return S_OK;
    // Only status 0 counts as success; the version byte is not checked.
    if (m_answer[1] != 0) {
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "SOCKS5 proxy refused the user name and password: %u", m_answer[1]);
        return E_FAIL;
    }
    HRESULT hr = _SendSocks5Connect();
    m_step += 1;
    _ResetAnswer();
    return hr;
}

HRESULT CProxyClient::_OnSocks5ConnectAnswer(const BYTE* data, DWORD size, DWORD* consumed)
{
    // The CONNECT answer is read in two passes. The first 5 bytes give the address type and, for a
    // name, its length; m_expected then grows to the full size: IPv4 4+4+2 = 10, name len+7, IPv6
    // 4+16+2 = 22.
    for (;;) {
        // m_expected is 0 only before this answer's first byte, because the previous step reset
        // it. A partial pass keeps m_expected for the next call.
        size_t want = m_expected == 0 ? 5 : m_expected;
        if (_Collect(data, size, consumed, want) != S_OK) return S_OK;
        if (m_answer[0] != 5 || m_answer[1] != 0) {
            g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "SOCKS5 proxy refused the CONNECT: %u %u", m_answer[0], m_answer[1]);
            return E_FAIL;
        }
        // Every full size is 7 or more, so only the first pass sees 5 here, and the status check
        // above simply repeats on the second pass.
        if (m_expected != 5) break; // the whole answer is in
        switch (m_answer[3]) {
        case 1: m_expected = 10; break;
        case 3: m_expected = static_cast<size_t>(m_answer[4]) + 7; break;
        case 4: m_expected = 22; break;
        default:
            g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "SOCKS5 answer with address type %u", m_answer[3]);
            return E_FAIL;
        }
    }
    _Done();
    return S_OK;
}

HRESULT CProxyClient::_OnHttpAnswer(const BYTE* data, DWORD size, DWORD* consumed)
{
    // Bytes are taken one at a time, so the head ends exactly at its empty line and any bytes
    // after it stay unconsumed. NUL bytes are taken but not kept.
    while (*consumed < size) {
        BYTE b = data[(*consumed)++];
        if (b != 0) m_httpAnswer.push_back(static_cast<char>(b));
        size_t n = m_httpAnswer.size();
        // Once six bytes are held, an answer that does not start with "HTTP/" fails without
        // waiting for its end.
        if (n >= 6 && m_httpAnswer.compare(0, 5, "HTTP/") != 0) {
            g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "HTTP proxy answer does not start with HTTP/");
            return E_FAIL;
        }
        // The cap bounds memory against a proxy that never sends the empty line.
        if (n > kMaxHttpAnswer) {
            g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "HTTP proxy answer over %zu bytes without its end", kMaxHttpAnswer);
            return E_FAIL;
        }
        // The head ends at the first CRLF CRLF. Any status from 200 to 299 succeeds, while an
        // unreadable status line gives -1 and fails.
        if (n >= 10 && m_httpAnswer.compare(n - 4, 4, "\r\n\r\n") == 0) {
            int status = ParseHttpStatus(m_httpAnswer);
            std::string line = m_httpAnswer.substr(0, m_httpAnswer.find_first_of("\r\n"));
            if (status < 200 || status > 299) {
                g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "HTTP proxy refused: %s", line.c_str());
                return E_FAIL;
            }
            g_TraceLog.TraceD(TRACE_DEBUG | TRACE_CAT_SOCKET, "HTTP proxy: %s", line.c_str());
            _Done();
            return S_OK;
        }
    }
    // The input was used up before the end of the head, so the text so far is kept for the next
    // call.
    return S_OK;
}
