// printf-style formatting into std::string, and the dotted text of an IPv4
// address. Outside text (network, files, user) goes in as a "%s" argument,
// never as the format.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <netinet/in.h>
#include <string>

// The formatted text, whatever its length (the buffer grows by doubling from
// 2047 characters). "" for a null format.
std::string FormatStdString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The formatted text cut to at most STRING_PRINTF_MAX characters; "" when the
// format produces nothing or fails.
constexpr size_t STRING_PRINTF_MAX = 4094;
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string StringPrintfV(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));

// Copies src (null: "") into dst of size bytes, cut to size - 1 characters,
// always zero-terminated.
void CopyText(char* dst, size_t size, const char* src);

// Dotted decimal text of an address in network byte order. The text lives in a
// buffer of the calling thread, valid until that thread's next call.
const char* InetNtoa(in_addr address);
