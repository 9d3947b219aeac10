/*
 * Parses a KSIP body into line views that point into the caller's text and keeps the lines added
 * later as separately owned strings. Lookups search both sets, loaded lines first. Serialize
 * writes the loaded lines and then the added ones, so a round trip drops empty lines and any
 * unterminated tail. Allocation failures are caught and turned into return codes.
 */
#include "MimeParser.h"

#include <cstring>
#include <new>

void CMimeParser::Clear()
{
    m_loaded.clear();
    m_added.clear();
    m_text = nullptr;
}

int CMimeParser::LoadA(const char* text)
{
    Clear();
    if (text == nullptr) return 0;
    m_text = text;
    try {
        const char* p = text;
        while (*p != '\0') {
            // Find the next "\r\n"; the NUL ends the search, so a '\r' just
            // before it is never followed by a read past the text.
            const char* q = p;
            while (*q != '\0' && !(q[0] == '\r' && q[1] == '\n')) q++;
            if (*q == '\0') break;
            if (q > p) m_loaded.push_back(Line{p, static_cast<size_t>(q - p)});
            // Skips both terminator bytes; q[1] was checked to be '\n', so p stays inside the
            // text.
            p = q + 2;
        }
    } catch (const std::bad_alloc&) {
        // A partial load is discarded, so the parser never holds half a text.
        Clear();
        return 0;
    }
    return static_cast<int>(m_loaded.size());
}

int CMimeParser::AddHeaderA(const char* name, const char* value, int valueLength)
{
    if (name == nullptr || value == nullptr) return 0;
    // Example: value "7" with valueLength -1 gives a size of 1, and with name "r101:" the line
    // becomes "r101: 7".
    const size_t valueSize = valueLength < 0 ? std::strlen(value) : static_cast<size_t>(valueLength);
    try {
        std::string line;
        line.reserve(std::strlen(name) + 1 + valueSize);
        line.append(name).append(1, ' ').append(value, valueSize);
        m_added.push_back(std::move(line));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return static_cast<int>(m_added.back().size());
}

bool CMimeParser::_Find(const char* name, Line* value) const
{
    const size_t n = std::strlen(name);
    auto matches = [&](const char* text, size_t length) {
        // Requiring length > n ensures there is room for the blank after the name, while the value
        // itself may be empty. Example: name "r101:" matches "r101: 7" with the value "7", but
        // does not match "r101:7".
        return length > n && std::memcmp(text, name, n) == 0 && text[n] == ' ';
    };
    for (const Line& line : m_loaded) {
        if (matches(line.text, line.length)) {
            *value = Line{line.text + n + 1, line.length - n - 1};
            return true;
        }
    }
    for (const std::string& line : m_added) {
        if (matches(line.data(), line.size())) {
            *value = Line{line.data() + n + 1, line.size() - n - 1};
            return true;
        }
    }
    return false;
}

int CMimeParser::GetValueA(const char* name, char* buffer, size_t size) const
{
    if (name == nullptr) return 0;
    Line value;
    if (!_Find(name, &value)) {
        if (buffer != nullptr && size > 0) buffer[0] = '\0';
        return -1;
    }
    if (buffer == nullptr) return static_cast<int>(value.length);
    if (size == 0) return 0;
    // Example: value "12345" with size 4 copies "123" and returns 3, the copied count rather than
    // the full length.
    const size_t copied = value.length < size - 1 ? value.length : size - 1;
    std::memcpy(buffer, value.text, copied);
    buffer[copied] = '\0';
    return static_cast<int>(copied);
}

std::string CMimeParser::GetValue(const char* name) const
{
    if (name == nullptr) return std::string();
    Line value;
    if (!_Find(name, &value)) return std::string();
    return std::string(value.text, value.length);
}

int CMimeParser::Serialize(std::unique_ptr<char[]>* out, size_t* length) const
{
    if (out == nullptr || length == nullptr) return 0;
    // This covers two bytes for the closing "\r\n" and one for the NUL, plus each line's length
    // and its own "\r\n". Example: one loaded line "r101: 7" gives 3 + 9 = 12 bytes, that is
    // "r101: 7\r\n\r\n" and a NUL, so *length is 11.
    size_t total = 2 + 1;
    for (const Line& line : m_loaded) total += line.length + 2;
    for (const std::string& line : m_added) total += line.size() + 2;

    std::unique_ptr<char[]> text(new (std::nothrow) char[total]);
    if (!text) return -1;
    char* p = text.get();
    auto put = [&p](const char* bytes, size_t n) {
        std::memcpy(p, bytes, n);
        p += n;
        *p++ = '\r';
        *p++ = '\n';
    };
    for (const Line& line : m_loaded) put(line.text, line.length);
    for (const std::string& line : m_added) put(line.data(), line.size());
    *p++ = '\r';
    *p++ = '\n';
    *p = '\0';

    *length = total - 1;
    *out = std::move(text);
    return static_cast<int>(m_loaded.size() + m_added.size());
}
