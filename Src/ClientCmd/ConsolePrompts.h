// The console's small input and output functions and its two settings
// dialogs, which run instead of the client ("-setconn", "-setproxy").
//
// Standard input is read with read(2) on fd 0, one byte at a time and never
// through stdio, so no reader buffers bytes meant for the next one (the
// prompts, the hidden password prompt and the keystroke thread share fd 0).
// Prompts that contain stored values are printed as plain text, never as a
// format, and standard output is flushed after every prompt.
//
// Threads: the main thread, before the keystroke thread starts.
#pragma once

#include <string>

#include "Types.h"

// The process-wide switches of "-internal" and "-register"; false until set,
// never cleared.
bool IsInternalMode();
void SetInternalMode();
bool IsRegisterMode();
void SetRegisterMode();

// Longest line kept; later characters of the line are read and dropped.
constexpr size_t CONSOLE_LINE_MAX = 1024;

// In internal mode, a newline, the marker and a newline; otherwise nothing.
void PrintMarker(const char* marker);

// Prints the prompt (and in internal mode the "$" marker), then reads one line
// without its '\n'. At the end of input the answer is what was read before it
// (possibly empty). Always S_OK.
HRESULT ReadLine(const char* prompt, std::string& answer);

// The same with the terminal's echo off while it reads, and a newline printed
// afterwards. Ctrl-C (SIGINT, or byte 3 where it is no signal) ends the read at
// once with E_ABORT and an empty answer, and what was typed and not read yet
// is discarded; Ctrl-Z stops the process as the terminal guard does. E_FAIL
// when input ends before any byte.
HRESULT ReadHiddenLine(const char* prompt, std::string& answer);

// How this computer reaches its peers (Feature.ini P2P and UdpOnly). S_OK;
// E_INVALIDARG for a choice out of range (nothing written); E_FAIL when
// Feature.ini cannot be written.
HRESULT RunConnectionDialog();

// The client proxy the service uses (Proxy.xml). The saving result;
// E_INVALIDARG when an answer was refused, E_ABORT for Ctrl-C at the password
// (nothing saved in both). The stored password is never shown, and the new
// one is typed unechoed.
HRESULT RunProxyDialog();
