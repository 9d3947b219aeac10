// The three outputs of the trace log: log files (with rotation by line count),
// the console, and UDP datagrams to a log listener. The trace log owns one file
// and one UDP output and calls them only under its own lock, so they have no
// lock of their own. A line that cannot be written is dropped silently: tracing
// never fails its caller.
#pragma once

#include <cstddef>

#include "Types.h"

// Files a rotating log keeps: at each rotation past this many, the oldest file
// this log made is removed, so the log's disk use has a bound.
constexpr int TRACE_MAX_ROTATED_FILES = 10;

// Log files: "<folder>/<module>_<asctime text>.log", or with rotation
// "..._<index>.log", created 0640 without following a link. Owned by CTraceLog.
class CTraceFileSink {
public:
    CTraceFileSink() = default;
    ~CTraceFileSink() { Close(); }
    CTraceFileSink(const CTraceFileSink&) = delete;
    CTraceFileSink& operator=(const CTraceFileSink&) = delete;

    // maxNumOfLines 0 keeps one file. False when the file cannot be created.
    bool Open(const char* moduleName, const char* folder, DWORD maxNumOfLines);
    // Writes the line's bytes (it carries its own "\r\n" prefix); rotates first
    // when the current file is full, removing the oldest file of this log
    // beyond TRACE_MAX_ROTATED_FILES.
    void Write(const char* line, size_t length);
    void Close();

    bool IsOpen() const { return m_open != FALSE; }
    const char* BaseName() const { return m_baseName; }
    int32_t FileIndex() const { return m_fileIndex; }
    DWORD MaxNumOfLines() const { return m_maxNumOfLines; }

private:
    void IndexedName(int32_t index, char* name, size_t size) const;
    int OpenIndexed(int32_t index) const;

    int m_fd = -1;
    BOOL m_open = FALSE;
    char m_moduleName[MAX_PATH] = {};
    char m_baseName[MAX_PATH] = {};
    char m_folder[MAX_PATH] = {};
    DWORD m_maxNumOfLines = 0;
    DWORD m_lineCount = 0; // lines in the current file since it was started or rotated to
    int32_t m_fileIndex = 0;
    // Indices of the files this log made and keeps, oldest first (a name
    // skipped at a rotation was not made by it and is never removed).
    int32_t m_kept[TRACE_MAX_ROTATED_FILES] = {};
    int m_keptCount = 0;
};

// UDP datagrams, one per line, to the host (dotted IPv4 text, no name lookup) on
// TRACE_UDP_PORT. Sends never block. Owned by CTraceLog.
constexpr uint16_t TRACE_UDP_PORT = 32766;

class CTraceUdpSink {
public:
    CTraceUdpSink() = default;
    ~CTraceUdpSink() { Close(); }
    CTraceUdpSink(const CTraceUdpSink&) = delete;
    CTraceUdpSink& operator=(const CTraceUdpSink&) = delete;

    // The host becomes hostOrEmpty when that is not empty. False when no socket.
    bool Open(const char* moduleName, const char* hostOrEmpty);
    void Send(const char* line, size_t length);
    void Close();

    bool IsOpen() const { return m_open != FALSE; }
    const char* Host() const { return m_host; }

private:
    int m_socket = -1;
    BOOL m_open = FALSE;
    char m_host[MAX_PATH] = "127.0.0.1";
    char m_moduleName[MAX_PATH] = {};
};

// One write to standard error that never waits: it runs under the trace lock,
// or as a process's last word, and a standard error nobody reads (a full
// pipe) must not stop either. A socket takes MSG_DONTWAIT; anything else is
// reopened as a description of our own with O_NONBLOCK, leaving the shared one
// as it is. What cannot be written at once is dropped.
void WriteStderrNoWait(const char* text, size_t length);

// The console output: the line (with its "\n" prefix) and a newline on standard output.
void TraceConsoleWrite(const char* line, size_t length);
