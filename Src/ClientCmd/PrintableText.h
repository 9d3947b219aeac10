// What the console prints of a text it did not write itself (names of
// computers and categories from the server, stored proxy values): a terminal
// acts on control codes inside it, so they must never reach the screen.
//
// Threads: any (no state).
#pragma once

#include <string>

// The text as it may be shown: every C0 control (below 0x20), DEL, C1 control
// (U+0080 to U+009F; a raw 0x80-0x9F byte is no UTF-8 and goes as well),
// bidirectional embedding, override and isolate (U+202A-U+202E,
// U+2066-U+2069, which reorder what follows on the line) and every ill-formed
// UTF-8 sequence (each maximal ill-formed part: a stray continuation byte, a
// cut sequence, an overlong form, a surrogate, beyond U+10FFFF) becomes one
// '?'. Well-formed printable UTF-8 stays as it is.
std::string PrintableText(const std::string& text);
