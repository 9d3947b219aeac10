#include "StringFormat.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <memory>

std::string FormatStdString(const char* format, ...)
{
    if (format == nullptr) return std::string();
    size_t room = 2047; // characters, the terminating zero not counted
    for (;;) {
        std::unique_ptr<char[]> buf(new char[room + 1]);
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(buf.get(), room + 1, format, ap);
        va_end(ap);
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) <= room) return std::string(buf.get(), static_cast<size_t>(n));
        // Too long: double the room and format again from the start. The count
        // vsnprintf returned would do in one step, but the doubling keeps the
        // buffer sizes of the original (2047, 4094, 8188, ...).
        while (room < static_cast<size_t>(n)) room *= 2;
    }
}

std::string StringPrintfV(const char* format, va_list ap)
{
    if (format == nullptr) return std::string();
    char buf[STRING_PRINTF_MAX + 2] = {};
    int n = vsnprintf(buf, STRING_PRINTF_MAX + 1, format, ap);
    if (n <= 0) return std::string();
    return std::string(buf);
}

std::string StringPrintf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string s = StringPrintfV(format, ap);
    va_end(ap);
    return s;
}

void CopyText(char* dst, size_t size, const char* src)
{
    if (dst == nullptr || size == 0) return;
    if (src == nullptr) src = "";
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

const char* InetNtoa(in_addr address)
{
    // One buffer per thread: the original single static buffer raced between
    // the packet threads and the main thread.
    thread_local char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) text[0] = 0;
    return text;
}

std::string TraceableText(const std::string& text, size_t maxLength)
{
    std::string shown = text.substr(0, maxLength);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    return shown;
}

bool ParseDottedQuad(const std::string& text, DWORD* address)
{
    BYTE octets[4];
    size_t pos = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            pos++;
        }
        size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9')
            value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
        size_t digits = pos - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        octets[part] = static_cast<BYTE>(value);
    }
    if (pos != text.size()) return false;
    memcpy(address, octets, sizeof octets); // first octet first: network byte order
    return true;
}

void WipeText(std::string& secret)
{
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}
