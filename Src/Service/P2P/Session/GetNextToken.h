// GetNextToken: the splitter of delimited lists (bridge lists, endpoint lists,
// Via parameters). Pure function, no shared state: any thread may call it.
#pragma once

#include <string>

// The next token of text from *pos on, and in *pos the position of the token
// after it. A caller starts with *pos = 0 and stops at the first empty token.
//
// Delimiters before the token are skipped; the token runs to the next
// delimiter or to the end of the text (its length or its first NUL) and never
// holds a delimiter. *pos then points at the first character after the run of
// delimiters that follows the token, or is -1 when the text ends there. A *pos
// of -1 (or out of range) gives an empty token and leaves *pos at -1. Null
// delimiters count as none.
std::string GetNextToken(const std::string& text, const char* delimiters, int* pos);
