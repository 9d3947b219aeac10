#include "TraceOutput.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Folders.h"
#include "IniFile.h"
#include "Result.h"
#include "StringFormat.h"
#include "TraceLog.h"

namespace {

// Names tried at a rotation before rotation stops.
constexpr int kRotationTries = 8;

// The local time as asctime writes it, without its newline.
void AsctimeNow(char* out, size_t size)
{
    time_t now = time(nullptr);
    struct tm tmv;
    char buf[64];
    if (localtime_r(&now, &tmv) == nullptr || asctime_r(&tmv, buf) == nullptr) {
        CopyText(out, size, "?");
        return;
    }
    buf[strcspn(buf, "\n")] = 0;
    CopyText(out, size, buf);
}

} // namespace

// ---- file output -------------------------------------------------------------------

void CTraceFileSink::IndexedName(int32_t index, char* name, size_t size) const
{
    // A longer name is cut to size - 1 characters.
    int n = m_maxNumOfLines != 0 ? snprintf(name, size, "%s_%d.log", m_baseName, index)
                                 : snprintf(name, size, "%s.log", m_baseName);
    if (n < 0) name[0] = 0;
}

int CTraceFileSink::OpenIndexed(int32_t index) const
{
    char name[MAX_PATH];
    IndexedName(index, name, sizeof name);
    if (name[0] == 0) return -1;
    // 0640 and no link at the last step: a log shows the system's workings and
    // must not be redirected into another file by a planted link. O_NONBLOCK:
    // the names are easy to foresee, and a FIFO planted under one would block
    // this open, under the trace lock, and with it every thread that traces.
    // Only a regular file of one name is kept, and it is emptied only then,
    // so that no other file linked under the name is cut.
    int fd = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0640);
    const char* why = nullptr;
    if (fd < 0) {
        why = strerror(errno);
    } else {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
            why = "not a regular file of its own";
        else if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0)
            why = strerror(errno);
        if (why) close(fd);
    }
    if (why) {
        // The log cannot report on itself: one line on standard error.
        char text[MAX_PATH + 128];
        int len = snprintf(text, sizeof text, "trace log: %s skipped: %s\n", name, why);
        if (len > 0) WriteStderrNoWait(text, std::min(static_cast<size_t>(len), sizeof text - 1));
        return -1;
    }
    return fd;
}

bool CTraceFileSink::Open(const char* moduleName, const char* folder, DWORD maxNumOfLines)
{
    Close();
    m_lineCount = 0;
    m_fileIndex = 0;
    m_maxNumOfLines = maxNumOfLines;
    CopyText(m_moduleName, sizeof m_moduleName, moduleName);
    CopyText(m_folder, sizeof m_folder, folder);

    char when[64];
    AsctimeNow(when, sizeof when);
    int n = m_folder[0] != 0 ? snprintf(m_baseName, sizeof m_baseName, "%s/%s_%s", m_folder, m_moduleName, when)
                             : snprintf(m_baseName, sizeof m_baseName, "%s_%s", m_moduleName, when);
    if (n < 0) m_baseName[0] = 0; // a longer name is cut to MAX_PATH - 1 characters

    m_fd = OpenIndexed(0);
    m_open = m_fd >= 0 ? TRUE : FALSE;
    m_keptCount = 0;
    if (m_fd >= 0) m_kept[m_keptCount++] = 0;
    return m_open != FALSE;
}

void CTraceFileSink::Write(const char* line, size_t length)
{
    if (m_fd < 0) return;
    if (m_maxNumOfLines != 0 && ++m_lineCount > m_maxNumOfLines) {
        // A name that cannot be opened is skipped for the next one, a few times,
        // so that the files keep their size limit.
        int next = -1;
        int32_t index = m_fileIndex;
        for (int tries = 0; next < 0 && tries < kRotationTries; tries++) next = OpenIndexed(++index);
        if (next >= 0) {
            close(m_fd);
            m_fd = next;
            m_fileIndex = index;
            m_lineCount = 0; // the line written now is not counted
            if (m_keptCount == TRACE_MAX_ROTATED_FILES) {
                // The oldest goes by its name: unlink removes the name only,
                // never what a link planted under it points to.
                char name[MAX_PATH];
                IndexedName(m_kept[0], name, sizeof name);
                if (name[0] != 0) unlink(name);
                memmove(m_kept, m_kept + 1, sizeof m_kept[0] * (TRACE_MAX_ROTATED_FILES - 1));
                m_keptCount--;
            }
            m_kept[m_keptCount++] = index;
        } else {
            m_maxNumOfLines = 0; // rotation stops; lines keep going to this file
        }
    }
    WriteFully(m_fd, line, length);
}

void CTraceFileSink::Close()
{
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_open = FALSE;
    m_maxNumOfLines = 0;
    m_lineCount = 0;
    m_fileIndex = 0;
    m_keptCount = 0;
}

// ---- UDP output --------------------------------------------------------------------

bool CTraceUdpSink::Open(const char* moduleName, const char* hostOrEmpty)
{
    Close();
    CopyText(m_moduleName, sizeof m_moduleName, moduleName);
    if (hostOrEmpty != nullptr && hostOrEmpty[0] != 0) CopyText(m_host, sizeof m_host, hostOrEmpty);
    m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_open = m_socket >= 0 ? TRUE : FALSE;
    if (m_socket >= 0) {
        int size = 2097152; // failures ignored: the default buffers only drop more lines
        setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return m_open != FALSE;
}

void CTraceUdpSink::Send(const char* line, size_t length)
{
    if (m_socket < 0) return;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(TRACE_UDP_PORT);
    if (inet_pton(AF_INET, m_host, &to.sin_addr) != 1) return; // no address: nothing arrives
    // Never block the tracing thread on a full socket buffer: the line is dropped.
    sendto(m_socket, line, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void CTraceUdpSink::Close()
{
    if (m_socket >= 0) close(m_socket);
    m_socket = -1;
    m_open = FALSE;
}

// ---- standard error ----------------------------------------------------------------

void WriteStderrNoWait(const char* text, size_t length)
{
    if (send(STDERR_FILENO, text, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno != ENOTSOCK) return;
    int fd = open("/proc/self/fd/2", O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = write(fd, text, length);
    (void)n;
    close(fd);
}

// ---- console output ----------------------------------------------------------------

void TraceConsoleWrite(const char* line, size_t length)
{
    // One write for the line and its newline, so that lines of two processes
    // sharing a terminal do not interleave inside a line.
    char buf[TRACE_LINE_MAX + 2];
    if (length > TRACE_LINE_MAX) length = TRACE_LINE_MAX;
    memcpy(buf, line, length);
    buf[length] = '\n';
    WriteFully(STDOUT_FILENO, buf, length + 1);
}

// ---- Log.ini -------------------------------------------------------------------------

std::string CTraceLog::ConfigFile() const
{
    std::string install = m_installFolder[0] ? std::string(m_installFolder) : GetInstallFolder();
    std::string file;
    size_t n = strlen(m_logValue);
    if (n == 0) file = install + "/" + "Log.ini";
    else if (n > 4 && strcmp(m_logValue + n - 4, ".ini") == 0) file = m_logValue;
    else file = std::string(m_logValue) + "/" + "Log.ini";
    if (!FileExists(file.c_str())) file = install + "/" + "Log.ini";
    return file;
}

void CTraceLog::ReadConfig(const char* section)
{
    const std::string file = ConfigFile();
    const std::string sec = section ? section : "";
    std::string v = CIniFile::GetValue("Path", sec, file);
    if (!v.empty()) CopyText(m_path, sizeof m_path, v.c_str());
    // The numbers read as atoi does (a signed 32-bit decimal), kept from
    // overflowing.
    auto number = [](const std::string& text) {
        long long x = strtoll(text.c_str(), nullptr, 10);
        if (x > INT32_MAX) x = INT32_MAX;
        if (x < INT32_MIN) x = INT32_MIN;
        return static_cast<int32_t>(x);
    };
    v = CIniFile::GetValue("Mask", sec, file);
    if (!v.empty()) m_mask.store(static_cast<DWORD>(number(v)), std::memory_order_relaxed);
    v = CIniFile::GetValue("Type", sec, file);
    if (!v.empty()) m_type.store(static_cast<WORD>(number(v)), std::memory_order_relaxed);
    v = CIniFile::GetValue("MaxNumOfLines", sec, file);
    if (!v.empty()) m_maxNumOfLines = static_cast<DWORD>(number(v));
}

void CTraceLog::LoadConfig()
{
    ReadConfig("Default");
    ReadConfig(m_moduleName);
}

HRESULT CTraceLog::ResetConfig(BOOL enable)
{
    std::string install = GetInstallFolder();
    if (install.empty()) return S_FALSE;
    const std::string file = install + "/" + "Log.ini";
    if (!CIniFile::Exists(file)) CIniFile::Create(file);
    CIniFile::SetValue("Path", install, "Default", file);
    CIniFile::SetValue("Type", enable ? "1" : "0", "Default", file);
    CIniFile::SetValue("Mask", "536870911", "Default", file); // 0x1FFFFFFF: fatal to debug, every category

    if (enable) {
        // Restart without the stop banner, but close the running output first:
        // the new start opens its own, and the old one would stay open for good.
        {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            m_started.store(FALSE, std::memory_order_relaxed);
            CloseOutput();
        }
    } else {
        Stop();
    }
    return Start("", 0, 0, 0, "", "");
}
