// printf-style formatting into std::string, and the dotted text of an IPv4
// address. Outside text (network, files, user) goes in as a "%s" argument,
// never as the format. Also the one way a text that held a secret is emptied.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <netinet/in.h>
#include <string>

#include "Types.h"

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

// Outside text fit for a trace line: every byte outside 0x20-0x7E (line
// ends, escapes, control and non-ASCII bytes) shown as '?', and cut to at
// most maxLength characters, so that a sender can neither forge log lines
// nor put terminal controls into the file.
std::string TraceableText(const std::string& text, size_t maxLength = 64);

// Overwrites a text that held a secret (a password) with zeros, in a way the
// compiler keeps, then empties it.
void WipeText(std::string& secret);

// Reads a strict dotted quad: four decimal numbers 0-255 of one to three
// digits, without leading zeros, separated by single dots, nothing else (no
// octal or hexadecimal parts, no shortened forms, no spaces). On success the
// address in network byte order goes to *address; false otherwise.
bool ParseDottedQuad(const std::string& text, DWORD* address);

// Dotted decimal text of an address in network byte order. The text lives in a
// buffer of the calling thread, valid until that thread's next call.
const char* InetNtoa(in_addr address);
