// The console's small input and output functions and its two settings
// dialogs, which run instead of the client ("-setconn", "-setproxy").
//
// Standard input is read with read(2) on fd 0, one byte at a time and never
// through stdio, so no reader buffers bytes meant for the next one (the
// prompts, the hidden password prompt and the keystroke thread share fd 0).
// Prompts that contain stored values are printed as plain text, never as a
// format, and standard output is flushed after every prompt.
//
// The end of input is one event whatever its cause: the end of a file or
// pipe, Ctrl-D at an empty line, a read error (EIO once a terminal hung up),
// a standard input that was closed (PrepareConsoleInput puts /dev/null in its
// place) and a hang-up (SIGHUP). Every prompt reports it, so a start-up
// prompt and a dialog never take it for an empty answer.
//
// Threads: the main thread, before the keystroke thread starts; the hang-up
// descriptor is also polled by the keystroke thread.
#pragma once

#include <string>

#include "Result.h"
#include "Types.h"

// The process-wide switches of "-internal" and "-register"; false until set,
// never cleared.
bool IsInternalMode();
void SetInternalMode();
bool IsRegisterMode();
void SetRegisterMode();

// First thing in main: a standard descriptor that was closed (`<&-`) gets
// /dev/null, so no later pipe or file takes its number (a prompt would then
// read its own pipe), and a closed input reads as the end of input; and
// SIGHUP, unless it is ignored (nohup), becomes the end of input instead of
// ending the process: a hang-up makes ConsoleHangUpFd readable for good.
void PrepareConsoleInput();
// Readable once the console's terminal hung up; -1 when SIGHUP is not taken.
int ConsoleHangUpFd();

// Longest line kept; later characters of the line are read and dropped.
constexpr size_t CONSOLE_LINE_MAX = 1024;

// What a failure code means, for messages to the user: the system's words for
// an errno, else `otherwise` (what the console was doing).
std::string FailureWords(HRESULT hr, const char* otherwise);

// In internal mode, a newline, the marker and a newline; otherwise nothing.
void PrintMarker(const char* marker);

// Prints the prompt (and in internal mode the "$" marker), then reads one line
// without its '\n'. At a terminal only Enter ends a line; the last line of a
// file or pipe is an answer without it. S_OK; E_INPUT_ENDED (answer empty)
// when input ends before the line ended (at a terminal also after a part that
// a Ctrl-D handed over; elsewhere before any byte), at a read error and at a
// hang-up: the process is then on its way out (CTerminalGuard::Leave), as
// every caller ends.
HRESULT ReadLine(const char* prompt, std::string& answer);

// The same with the terminal's echo off while it reads, and a newline printed
// afterwards. Ctrl-C (SIGINT, or byte 3 where it is no signal) ends the read at
// once with E_ABORT and an empty answer; Ctrl-Z stops the process as the
// terminal guard does. E_INPUT_ENDED as for ReadLine. Whenever no answer comes
// (Ctrl-C, a hang-up, the end of input), the process is on its way out and
// what was typed and not read yet is discarded.
HRESULT ReadHiddenLine(const char* prompt, std::string& answer);

// How this computer reaches its peers (Feature.ini P2P and UdpOnly). S_OK;
// E_INVALIDARG for a choice out of range, E_INPUT_ENDED when input ended
// before the answer (nothing written in both); E_FAIL when Feature.ini cannot
// be written.
HRESULT RunConnectionDialog();

// The client proxy the service uses (Proxy.xml). The saving result;
// E_INVALIDARG when an answer was refused, E_ABORT for Ctrl-C at the password,
// E_INPUT_ENDED when input ended at any question (nothing saved in the three).
// The stored password is never shown, and the new one is typed unechoed.
HRESULT RunProxyDialog();
