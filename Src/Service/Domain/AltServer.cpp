/*
 * Learns this machine's external IPv4 address with one HTTP GET, and caches the AltServer setting
 * together with that address for the life of the process. Get parses the Feature.ini value, then
 * calls GetExternalIP. That call resolves the host, connects without blocking, sends the request
 * and reads until AnswerComplete holds, with every wait bounded by one deadline through WaitFor.
 * ParseExternalIPAnswer then checks the status, cuts the body by Content-Length or Unchunk, and
 * validates it. Get holds its mutex for the whole first evaluation, network request included, so a
 * second caller waits and then reads the stored outcome.
 */
#include "AltServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "DomainSettings.h"
#include "FeatureSettings.h"
#include "Result.h"
#include "TraceLog.h"

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline)
{
    // Clamped to zero because poll treats a negative time-out as waiting without end; once the
    // deadline has passed, poll only checks once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Closes the descriptor on every way out.
struct CFd {
    int fd = -1;
    ~CFd()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    // The loop restarts only after a signal, and RemainingMs is recomputed on each turn, so the
    // total wait still ends at the deadline.
    for (;;) {
        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, RemainingMs(deadline));
        // Any reported event counts, an error or hang-up included; the send, recv or SO_ERROR
        // reading that follows reports it.
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

// Non-blocking connect bounded by the deadline.
bool ConnectBounded(int fd, const sockaddr* address, socklen_t length, Clock::time_point deadline)
{
    // The socket is non-blocking, so connect normally answers EINPROGRESS and the handshake
    // finishes in the background.
    if (connect(fd, address, length) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    if (!WaitFor(fd, POLLOUT, deadline))
        return false;
    int error = 0;
    socklen_t len = sizeof error;
    // Writability only says the attempt has ended; SO_ERROR tells whether it succeeded.
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

// The answer is complete when the peer has closed, or when the header announced a
// length and that much body has arrived.
bool AnswerComplete(const std::string& answer)
{
    // Without the blank line the header has not fully arrived.
    size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    std::string header = answer.substr(0, end);
    // The search starts after the first CRLF, so the status line is never taken for a header
    // field; a field matches only at the start of a line.
    for (size_t p = 0; (p = header.find("\r\n", p)) != std::string::npos;) {
        p += 2;
        if (strncasecmp(header.c_str() + p, "Content-Length:", 15) == 0) {
            unsigned long length = strtoul(header.c_str() + p + 15, nullptr, 10);
            // The body is what follows the blank line: with "Content-Length: 12" the answer is
            // complete once 12 bytes follow it. Without that field this stays false, and the read
            // ends only when the peer closes.
            return answer.size() - (end + 4) >= length;
        }
    }
    return false;
}

std::string HeaderValue(const std::string& header, const char* name)
{
    const size_t n = strlen(name);
    for (size_t p = 0; (p = header.find("\r\n", p)) != std::string::npos;) {
        p += 2;
        // The colon must follow the name directly, so a longer field name that starts with it does
        // not match; case is ignored.
        if (strncasecmp(header.c_str() + p, name, n) == 0 && header.size() > p + n && header[p + n] == ':') {
            size_t e = header.find("\r\n", p);
            std::string v = header.substr(p + n + 1, e == std::string::npos ? std::string::npos : e - p - n - 1);
            size_t b = v.find_first_not_of(" \t");
            // Leading spaces and tabs are removed and trailing white space is kept, so
            // "Content-Length:  12" gives "12".
            return b == std::string::npos ? std::string() : v.substr(b);
        }
    }
    return std::string();
}

// Body of a chunked answer; false when it is malformed.
bool Unchunk(const std::string& in, std::string& out)
{
    size_t p = 0;
    out.clear();
    for (;;) {
        // Each chunk is a hex size line, that many bytes, then CRLF; a size 0 line ends the body
        // and any trailer is ignored. For "5\r\nhello\r\n0\r\n\r\n", size 5 is read at p 0, the
        // data starts at 3, p becomes 10, and the size 0 line there returns "hello".
        size_t e = in.find("\r\n", p);
        if (e == std::string::npos)
            return false;
        char* stop = nullptr;
        unsigned long size = strtoul(in.c_str() + p, &stop, 16);
        // A line that does not start with a hex digit is malformed; strtoul stops at a ';', so
        // chunk extensions are skipped.
        if (stop == in.c_str() + p)
            return false;
        p = e + 2;
        if (size == 0)
            return true;
        // The chunk must fit within what has arrived.
        if (size > in.size() - p)
            return false;
        out.append(in, p, size);
        p += size + 2;
        if (p > in.size())
            return false;
    }
}

} // namespace

CAltServer& CAltServer::Instance()
{
    // Built on first use; C++ guarantees that this first construction happens once, even with
    // concurrent callers.
    static CAltServer instance;
    return instance;
}

void CAltServer::Reset()
{
    // Taken under the lock, so a Get in progress finishes before the state is cleared.
    std::lock_guard<std::mutex> guard(m_lock);
    m_evaluated = FALSE;
    m_result = 0;
    m_externalIp.clear();
    m_name.clear();
    m_address.clear();
    m_port = 0;
}

HRESULT CAltServer::Get(std::string& name, std::string& externalIp, std::string& altIp, int& port)
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "CAltServer::Get()");
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_evaluated) {
        HRESULT hr = E_FAIL;
        const char* value = GetFeatureAltServer();
        if (value && *value) {
            std::string parsedName, parsedAddress;
            int32_t parsedPort = 0;
            // ParseAltServer's own failure code becomes the stored result.
            hr = ParseAltServer(value, &parsedName, &parsedAddress, &parsedPort);
            // "name," alone parses, but names no server to switch to.
            if (SUCCEEDED(hr) && parsedAddress.empty())
                hr = E_FAIL;
            if (SUCCEEDED(hr)) {
                m_name = parsedName;
                m_address = parsedAddress;
                // A port of 0 from the value means none was given.
                m_port = parsedPort == 0 ? ALT_SERVER_DEFAULT_PORT : parsedPort;
                // The name and address stay stored even when this fails, but only a success lets
                // Get hand them out.
                hr = GetExternalIP(m_externalIp);
            }
        }
        // Set on failure too: a bad value or an unreachable web host is not tried again until
        // Reset.
        m_evaluated = TRUE;
        m_result = hr;
    }
    if (SUCCEEDED(m_result)) {
        name = m_name;
        externalIp = m_externalIp;
        altIp = m_address;
        port = m_port;
    }
    g_TraceLog.TraceLeave(TRACE_FLOW, "CAltServer::Get() = 0x%08X", static_cast<unsigned>(m_result));
    return m_result;
}

HRESULT CAltServer::GetExternalIP(std::string& ip)
{
    return GetExternalIP(DomainSettings::GetExternalAddressHost(), ip);
}

HRESULT CAltServer::ParseExternalIPAnswer(const std::string& answer, std::string& ip)
{
    // The status line must match exactly, so an HTTP/1.0 answer or any other status fails.
    if (answer.compare(0, 15, "HTTP/1.1 200 OK") != 0)
        return E_FAIL;
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos)
        return E_FAIL;
    const std::string header = answer.substr(0, end);
    std::string body = answer.substr(end + 4);
    // Chunked encoding takes priority over Content-Length.
    if (strcasecmp(HeaderValue(header, "Transfer-Encoding").c_str(), "chunked") == 0) {
        std::string plain;
        if (!Unchunk(body, plain))
            return E_FAIL;
        body = plain;
    } else {
        const std::string length = HeaderValue(header, "Content-Length");
        if (!length.empty()) {
            unsigned long n = strtoul(length.c_str(), nullptr, 10);
            if (n > body.size())
                return E_FAIL; // cut short
            // Bytes beyond the announced length are dropped; without the field, the body runs to
            // the end of what was read.
            body.resize(n);
        }
    }
    const char* space = " \t\r\n\v\f";
    size_t b = body.find_first_not_of(space);
    if (b == std::string::npos)
        return E_FAIL;
    // find_last_not_of cannot return npos here, because b already found a character that is not
    // white space.
    body = body.substr(b, body.find_last_not_of(space) - b + 1);
    in_addr address;
    // inet_pton accepts only the full dotted-quad form, and the INADDR_NONE test also refuses
    // 255.255.255.255.
    if (inet_pton(AF_INET, body.c_str(), &address) != 1 || address.s_addr == INADDR_NONE)
        return E_FAIL;
    ip = body;
    return S_OK;
}

HRESULT CAltServer::GetExternalIP(const std::string& webHost, std::string& ip, int timeoutMs)
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "CAltServer::GetExternalIP(%s)", webHost.c_str());
    // The deadline starts before name resolution, so resolving uses up part of the time, but
    // getaddrinfo itself is not bounded by it.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    HRESULT hr = E_FAIL;
    // The do/while(false) lets each failure break out to the single trace and return below.
    do {
        std::string host = webHost, service = "80";
        // The last colon splits host from port, so "host:8080" connects to port 8080 and a bare
        // host uses 80.
        size_t colon = webHost.rfind(':');
        if (colon != std::string::npos) {
            host = webHost.substr(0, colon);
            service = webHost.substr(colon + 1);
        }
        addrinfo hints = {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* list = nullptr;
        // Only IPv4 addresses are asked for, and only the first address returned is tried.
        int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        if (gai != 0 || !list) {
            g_TraceLog.TraceW(TRACE_FLOW, "external address: cannot resolve %s (%s)", webHost.c_str(),
                              gai_strerror(gai));
            break;
        }
        CFd s;
        // ConnectBounded and the poll-driven send and receive all depend on the socket being
        // non-blocking.
        s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
        bool connected = s.fd >= 0 && ConnectBounded(s.fd, list->ai_addr, list->ai_addrlen, deadline);
        // Freed only after the connect, which used the list's ai_addr.
        freeaddrinfo(list);
        if (!connected) {
            g_TraceLog.TraceW(TRACE_FLOW, "external address: cannot connect to %s (errno %d)", webHost.c_str(), errno);
            break;
        }

        // Connection: close lets the answer end with the connection, so the whole of
        // it is read even when it comes in several segments.
        const std::string request =
            "GET /ip.php HTTP/1.1\r\nHost: " + webHost + "\r\nConnection: close\r\n\r\n";
        size_t sent = 0;
        while (sent < request.size()) {
            if (!WaitFor(s.fd, POLLOUT, deadline))
                break;
            // MSG_NOSIGNAL turns a peer that has closed into an EPIPE failure instead of a SIGPIPE
            // to the process.
            ssize_t n = send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        // A time-out or send error leaves part of the request unsent, and the attempt ends with hr
        // still E_FAIL.
        if (sent < request.size())
            break;

        std::string answer;
        bool failed = false;
        while (!AnswerComplete(answer)) {
            if (!WaitFor(s.fd, POLLIN, deadline)) {
                failed = true; // time-out
                break;
            }
            char buffer[1024];
            // recv returning 0 means the peer closed. With Connection: close that is the normal
            // end, and whatever has arrived is parsed.
            ssize_t n = recv(s.fd, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n < 0)
                failed = true;
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(n));
            // An answer larger than EXTERNAL_ADDRESS_MAX_ANSWER bytes fails, which bounds the
            // memory used.
            if (answer.size() > EXTERNAL_ADDRESS_MAX_ANSWER) {
                failed = true;
                break;
            }
        }
        if (failed) {
            g_TraceLog.TraceW(TRACE_FLOW, "external address: no complete answer from %s", webHost.c_str());
            break;
        }
        hr = ParseExternalIPAnswer(answer, ip);
    } while (false);
    g_TraceLog.TraceLeave(TRACE_FLOW, "CAltServer::GetExternalIP() = 0x%08X", static_cast<unsigned>(hr));
    return hr;
}
