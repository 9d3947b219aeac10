// GUID text: the 38-character braced form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
// It is written in upper case and read in either case; it is also the form in
// which GUIDs travel inside messages and in which a generated hardware
// identifier is stored, so its layout is binding. Free of shared state.
#pragma once

#include <string>

#include "Types.h"

// Room for the text and its terminating zero.
constexpr size_t GUID_TEXT_SIZE = 39;

// Writes the text and a terminating zero into text (GUID_TEXT_SIZE bytes): S_OK.
// A null guid empties text (when given) and returns E_FAIL.
HRESULT GuidToString(const GUID* guid, char* text);

// Reads a 38-character GUID text: S_OK, or CO_E_CLASSSTRING with *guid left
// untouched. A null text gives the all-zero GUID and S_OK.
HRESULT StringToGuid(const char* text, GUID* guid);

// Convenience form of GuidToString for callers that build std::strings.
std::string GuidToStdString(const GUID& guid);
