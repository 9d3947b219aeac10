#include "GetNextToken.h"

#include <cstring>

namespace {

bool IsDelimiter(char c, const char* delimiters)
{
    // strchr would match the terminating NUL for c == 0; NUL ends the text instead.
    return c != '\0' && delimiters != nullptr && std::strchr(delimiters, c) != nullptr;
}

} // namespace

std::string GetNextToken(const std::string& text, const char* delimiters, int* pos)
{
    if (pos == nullptr) return std::string();
    if (*pos < 0 || static_cast<size_t>(*pos) > text.size()) {
        *pos = -1;
        return std::string();
    }

    // The text ends at its length or at a NUL. Only the bytes from *pos to the
    // end of the next run of delimiters are looked at, so walking a list costs
    // its length once.
    const size_t size = text.size();
    auto atEnd = [&](size_t i) { return i >= size || text[i] == '\0'; };

    size_t i = static_cast<size_t>(*pos);
    while (!atEnd(i) && IsDelimiter(text[i], delimiters)) i++;
    if (atEnd(i)) {
        *pos = -1;
        return std::string();
    }

    const size_t start = i;
    while (!atEnd(i) && !IsDelimiter(text[i], delimiters)) i++;
    std::string token = text.substr(start, i - start);

    while (!atEnd(i) && IsDelimiter(text[i], delimiters)) i++;
    *pos = atEnd(i) ? -1 : static_cast<int>(i);
    return token;
}
