#include "XmlDocumentLimits.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Result.h"
#include "TraceLog.h"
#include "XmlValue.h"

namespace {

constexpr size_t npos = std::string::npos;

bool IsSpace(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// The position after the first `end` at or after pos, or npos.
size_t SkipPast(const std::string& text, size_t pos, const char* end)
{
    size_t at = text.find(end, pos);
    return at == npos ? npos : at + strlen(end);
}

// Whether one of the three marks TinyXML passes over as white space where it
// reads UTF-8 starts at pos: the byte-order mark (EF BB BF) and the two
// non-characters after it (EF BF BE, EF BF BF).
bool IsMark(const std::string& text, size_t pos)
{
    if (pos + 3 > text.size() || text[pos] != '\xEF') return false;
    return (text[pos + 1] == '\xBB' && text[pos + 2] == '\xBF') ||
           (text[pos + 1] == '\xBF' && (text[pos + 2] == '\xBE' || text[pos + 2] == '\xBF'));
}

// TinyXML's white space from pos on: ASCII white space and, where it reads
// UTF-8, the marks as well. Where it reads byte by byte a mark is three bytes
// like any other (the start of a name or value).
size_t SkipSpace(const std::string& text, size_t pos, bool utf8)
{
    for (;;) {
        if (utf8 && IsMark(text, pos))
            pos += 3;
        else if (pos < text.size() && IsSpace(text[pos]))
            pos++;
        else
            return pos;
    }
}

// Whether text[from, to) holds more than TinyXML's white space: it makes a
// text object for such a run between two tags, and none for white space
// alone; at the top level it stops reading there.
bool HoldsText(const std::string& text, size_t from, size_t to, bool utf8)
{
    return SkipSpace(text, from, utf8) < to;
}

// Whether TinyXML reads a '<' followed by c as an element (its name starts
// with a letter, '_' or any byte from 127 on); it reads any other markup that
// is no comment or CDATA up to its first '>'.
bool StartsName(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 127 || u == '_' || isalpha(u);
}

// Whether the text at pos starts with `word` (lower case), in any case, as
// TinyXML compares the names of declarations and their attributes and the
// name of an encoding.
bool StartsWithAnyCase(const std::string& text, size_t pos, const char* word)
{
    for (; *word; word++, pos++)
        if (pos >= text.size() || tolower(static_cast<unsigned char>(text[pos])) != *word) return false;
    return true;
}

// A byte the scan cannot read as TinyXML would, and why (a format taking the
// document's name and the byte's position).
struct CUnreadable {
    size_t at = npos;
    const char* why = nullptr;
};

const char kReference[] = "%s refused: the character reference at byte %zu is not digits closed by ';'";
const char kCutShort[] = "%s refused: read as UTF-8, its character at byte %zu is cut short";

// The first character reference in text[from, to) that TinyXML would read
// past its own end, or npos. TinyXML reads "&#" (in quoted values and runs of
// text) up to the next ';' wherever that stands and takes all before it as one
// character when the digits run back to a '#' (an 'x' after "&#x"), so "&#"
// w='#5;" hides the quote, tags and text between. A reference of digits
// (hexadecimal after "&#x") closed by its ';' ends where it seems, as does one
// of no digits ("&#;", "&#x;": TinyXML reads a NUL character); any other "&#"
// there is refused: a document that escapes its text holds no other. Comments,
// CDATA sections, unquoted values and other markup are read byte by byte.
size_t MalformedReference(const std::string& text, size_t from, size_t to)
{
    // Searched for within the value or run alone: a search to the end of the
    // text for each of a document's thousands of values would read it
    // thousands of times over.
    const char* const data = text.data();
    const char* const end = data + to;
    for (const char* p = data + from; (p = static_cast<const char*>(memchr(p, '&', end - p))) != nullptr; p++) {
        const size_t at = p - data;
        if (at + 1 >= text.size() || text[at + 1] != '#') continue;
        size_t i = at + 2;
        const bool hex = i < text.size() && text[i] == 'x';
        if (hex) i++;
        while (i < text.size() && (hex ? isxdigit(static_cast<unsigned char>(text[i]))
                                       : isdigit(static_cast<unsigned char>(text[i]))))
            i++;
        if (i >= text.size() || text[i] != ';') return at;
    }
    return npos;
}

// The first character in text[from, to) cut short, read as UTF-8 a character
// at a time as TinyXML reads a value or text there (a lead byte C2-F4 with the
// next one to three bytes, any other byte alone), or npos. A character is cut
// short when one of the bytes it takes is ASCII: TinyXML would read it over
// the quote or '<' behind it, and its values and text would end elsewhere
// than they seem. References and white space are ASCII, a byte at a time.
size_t CutCharacter(const std::string& text, size_t from, size_t to)
{
    const size_t n = text.size();
    for (size_t i = from; i < to;) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0xC2 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 1;
        for (size_t k = 1; k < length; k++)
            if (i + k >= n || static_cast<unsigned char>(text[i + k]) < 0x80) return i;
        i += length;
    }
    return npos;
}

// What TinyXML reads a character at a time, references included: a quoted
// value or a run of text, text[from, to). UTF-8 says how it reads it.
CUnreadable CheckReadText(const std::string& text, size_t from, size_t to, bool utf8)
{
    CUnreadable bad;
    if ((bad.at = MalformedReference(text, from, to)) != npos) {
        bad.why = kReference;
    } else if (utf8 && (bad.at = CutCharacter(text, from, to)) != npos) {
        bad.why = kCutShort;
    }
    return bad;
}

// An attribute's value as the scan read it.
struct CValue {
    size_t from = 0, to = 0; // its bytes, the quotes left out
    bool quoted = false;
    size_t end = 0;          // the position after it
    CUnreadable unreadable;  // in a quoted one (CheckReadText)
};

// The value of an attribute that starts at pos (behind its '='), as TinyXML
// reads it: after white space, quoted up to the same quote, else up to white
// space, '/' or '>' (a '<' included).
CValue ReadValue(const std::string& text, size_t pos, bool utf8)
{
    CValue v;
    pos = SkipSpace(text, pos, utf8);
    if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
        size_t close = text.find(text[pos], pos + 1);
        v.quoted = true;
        v.from = pos + 1;
        v.to = close == npos ? text.size() : close;
        v.end = close == npos ? text.size() : close + 1;
        v.unreadable = CheckReadText(text, v.from, v.to, utf8);
        return v;
    }
    v.from = pos;
    while (pos < text.size() && !IsSpace(text[pos]) && text[pos] != '/' && text[pos] != '>') pos++;
    v.to = v.end = pos;
    return v;
}

// A quoted value as TinyXML keeps it where it reads byte by byte, up to its
// first NUL (TinyXML hands the value out as a C string): a character
// reference gives one byte (its number's lowest eight bits), the five named
// entities their character, and any other '&' is left out. The value holds no
// malformed reference (CheckReadText refused it).
std::string ByteValue(const std::string& text, size_t from, size_t to)
{
    static const struct {
        const char* name;
        char c;
    } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string value;
    for (size_t i = from; i < to;) {
        char c = text[i];
        if (c == '&' && i + 2 < to && text[i + 1] == '#') {
            const bool hex = text[i + 2] == 'x';
            uint32_t number = 0;
            for (i += hex ? 3 : 2; i < to && text[i] != ';'; i++) {
                const char d = text[i];
                number = number * (hex ? 16 : 10) +
                         static_cast<uint32_t>(isdigit(static_cast<unsigned char>(d)) ? d - '0'
                                                                                     : tolower(d) - 'a' + 10);
            }
            i++; // the ';'
            c = static_cast<char>(number & 0xFF);
        } else if (c == '&') {
            size_t k = 0;
            while (k < sizeof kEntities / sizeof kEntities[0] && text.compare(i, strlen(kEntities[k].name),
                                                                               kEntities[k].name) != 0)
                k++;
            if (k == sizeof kEntities / sizeof kEntities[0]) {
                i++; // left out
                continue;
            }
            c = kEntities[k].c;
            i += strlen(kEntities[k].name);
        } else {
            i++;
        }
        if (c == '\0') break;
        value += c;
    }
    return value;
}

// Whether TinyXML reads the rest of a document as UTF-8 after a declaration
// of this encoding: none, or one whose name starts with "UTF-8" or "UTF8" in
// any case; any other it reads byte by byte.
bool NamesUtf8(const std::string& encoding)
{
    return encoding.empty() || StartsWithAnyCase(encoding, 0, "utf-8") || StartsWithAnyCase(encoding, 0, "utf8");
}

// What the scan read of an XML declaration.
struct CDeclaration {
    size_t end = npos;       // the position after its '>'; npos when the text ends first
    size_t attributes = 0;   // values read
    CUnreadable unreadable;  // in a quoted value (CheckReadText)
    std::string encoding;    // its encoding as TinyXML keeps it (read byte by byte)
};

// An XML declaration at pos, as TinyXML reads it: it ends at a '>' outside
// the values of its version, encoding and standalone, which it reads as
// attributes (their values may hold a '>'); whatever else stands in it is
// passed over up to white space or a '>'. TinyXML compares "version" first,
// so "versionencoding" is a version; of two encodings the last counts.
CDeclaration ReadDeclaration(const std::string& text, size_t pos, bool utf8)
{
    CDeclaration d;
    const size_t n = text.size();
    size_t i = pos + 5; // behind "<?xml"
    while (i < n && text[i] != '>') {
        i = SkipSpace(text, i, utf8);
        bool encoding = false;
        if (StartsWithAnyCase(text, i, "version") || (encoding = StartsWithAnyCase(text, i, "encoding")) ||
            StartsWithAnyCase(text, i, "standalone")) {
            while (i < n && text[i] != '=' && text[i] != '>' && !IsSpace(text[i])) i++;
            i = SkipSpace(text, i, utf8);
            if (i < n && text[i] == '=') { // else TinyXML stops here
                d.attributes++;
                CValue v = ReadValue(text, i + 1, utf8);
                if (v.unreadable.at != npos) {
                    d.unreadable = v.unreadable;
                    return d;
                }
                if (encoding)
                    d.encoding = v.quoted ? ByteValue(text, v.from, v.to) : text.substr(v.from, v.to - v.from);
                i = v.end;
            }
        } else {
            while (i < n && text[i] != '>' && !IsSpace(text[i])) i++;
        }
    }
    d.end = i < n ? i + 1 : npos;
    return d;
}

} // namespace

void XmlTraceRefusal(const char* format, ...)
{
    if (!g_TraceLog.Passes(TRACE_WARNING | TRACE_CAT_ALL)) return;
    char line[512];
    va_list ap;
    va_start(ap, format);
    if (vsnprintf(line, sizeof line, format, ap) < 0) line[0] = '\0';
    va_end(ap);
    // One rate limit for every document refused: the server decides how many
    // it sends.
    TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "%s", line);
}

HRESULT XmlCheckDocumentLimits(const std::string& text, const char* what, size_t maxBytes, int maxDepth,
                               CXmlBudget* budget, CXmlScanCount* counted)
{
    if (budget && budget->m_spent) return E_INVALIDARG; // the caller traced the spent budget once
    if (text.size() > maxBytes) {
        XmlTraceRefusal("%s refused: %zu bytes, over %zu", what, text.size(), maxBytes);
        return E_INVALIDARG;
    }
    // The cost as it is counted: tags, attributes and runs of text, the
    // levels above each piece of markup and run of text, the pairs of
    // attributes on one element, summed, and the bytes; and at least a unit
    // for so many bytes.
    size_t objects = 0, levels = 0, pairs = 0;
    const size_t byteUnits = text.size() / XML_COST_BYTES_PER_UNIT;
    const size_t leastUnits = text.size() / XML_COST_MOST_BYTES_PER_UNIT;
    auto cost = [&] {
        return std::max(leastUnits, byteUnits + objects + levels / XML_COST_LEVELS_PER_UNIT +
                                        pairs / XML_COST_ATTRIBUTE_PAIRS_PER_UNIT);
    };
    // Counts one piece of markup (or text) at `depth`; false when the cost
    // then passes the budget, which is spent: the rest of the text is not
    // even scanned.
    auto fits = [&](size_t pieceObjects, size_t depth, size_t attributes = 0) {
        objects += pieceObjects;
        levels += depth;
        pairs += attributes > 1 ? attributes * (attributes - 1) / 2 : 0;
        if (!budget || cost() <= budget->m_left) return true;
        XmlTraceRefusal("%s refused: more reading than the %zu units left to its message", what, budget->m_left);
        budget->m_spent = true;
        return false;
    };
    // Refused for a limit: what was scanned is charged, as it was read.
    auto refuse = [&](const char* format, int limit) {
        XmlTraceRefusal(format, what, limit);
        if (budget) budget->m_left -= cost();
        return E_INVALIDARG;
    };
    // Refused for a byte the scan cannot read as TinyXML would: charged as one
    // refused for a limit.
    auto refuseAt = [&](const CUnreadable& bad) {
        XmlTraceRefusal(bad.why, what, bad.at);
        if (budget) budget->m_left -= cost();
        return E_INVALIDARG;
    };
    if (!fits(0, 0)) return E_INVALIDARG;
    // How TinyXML reads the text: as UTF-8 throughout when it starts with the
    // byte-order mark; else byte by byte until the first XML declaration at
    // the top level ends, whose encoding settles the rest (NamesUtf8). Where
    // it reads UTF-8 it skips the marks as white space between markup and
    // reads a value or text a character at a time.
    bool utf8 = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
    bool settled = utf8;
    bool topText = false, unclosed = false;
    int depth = 0;
    int elements = 0;
    int deepest = 0;
    size_t pos = 0;
    const size_t n = text.size();
    while (pos < n) {
        size_t next = text.find('<', pos);
        const size_t runEnd = next == npos ? n : next;
        if (HoldsText(text, pos, runEnd, utf8)) {
            if (depth == 0) {
                // TinyXML reads a document up to its first text outside the
                // elements, and nothing after it.
                topText = true;
                break;
            }
            if (!fits(1, depth)) return E_INVALIDARG;
            CUnreadable bad = CheckReadText(text, pos, runEnd, utf8);
            if (bad.at != npos) return refuseAt(bad);
        }
        pos = next;
        if (pos == npos) break;
        if (pos + 1 < n && StartsName(text[pos + 1])) {
            // An opening tag: up to its '>' outside attribute values; "/>" closes
            // it at once. Each '=' outside a value is an attribute, and its value
            // is read as TinyXML reads it. At a '<' outside a value a new tag
            // starts (TinyXML stops there). A quote anywhere else is skipped to
            // the next one (TinyXML stops there).
            size_t i = pos + 1;
            int attributes = 0;
            while (i < n && text[i] != '>' && text[i] != '<') {
                char c = text[i];
                if (c == '=') {
                    if (++attributes > XML_ELEMENT_MAX_ATTRIBUTES) {
                        if (!fits(1 + attributes, depth, attributes)) return E_INVALIDARG;
                        return refuse("%s refused: an element with more than %d attributes",
                                      XML_ELEMENT_MAX_ATTRIBUTES);
                    }
                    CValue v = ReadValue(text, i + 1, utf8);
                    if (v.unreadable.at != npos) return refuseAt(v.unreadable);
                    i = v.end;
                } else if (c == '"' || c == '\'') {
                    size_t close = text.find(c, i + 1);
                    i = close == npos ? n : close + 1;
                } else {
                    i++;
                }
            }
            if (!fits(1 + attributes, depth, attributes)) return E_INVALIDARG;
            if (++elements > XML_DOCUMENT_MAX_ELEMENTS)
                return refuse("%s refused: more than %d elements", XML_DOCUMENT_MAX_ELEMENTS);
            deepest = std::max(deepest, depth + 1);
            size_t last = i; // the last character before '>' that is not white space
            while (last > pos + 1 && IsSpace(text[last - 1])) last--;
            bool selfClosing = i < n && text[i] == '>' && text[last - 1] == '/';
            if (!selfClosing && ++depth > maxDepth)
                return refuse("%s refused: elements nested deeper than %d", maxDepth);
            pos = i < n && text[i] == '>' ? i + 1 : i;
            continue;
        }
        if (pos + 1 < n && text[pos + 1] == '/') {
            if (depth > 0) depth--;
            pos = SkipPast(text, pos + 2, ">");
            if (!fits(1, 0)) return E_INVALIDARG; // nothing is linked for it
            unclosed = pos == npos;
            continue;
        } else if (text.compare(pos, 4, "<!--") == 0) {
            pos = SkipPast(text, pos + 4, "-->");
        } else if (text.compare(pos, 9, "<![CDATA[") == 0) {
            pos = SkipPast(text, pos + 9, "]]>");
        } else if (StartsWithAnyCase(text, pos, "<?xml")) {
            CDeclaration declaration = ReadDeclaration(text, pos, utf8);
            if (!fits(1 + declaration.attributes, depth)) return E_INVALIDARG;
            if (declaration.unreadable.at != npos) return refuseAt(declaration.unreadable);
            if (!settled && depth == 0) {
                settled = true;
                utf8 = NamesUtf8(declaration.encoding);
            }
            pos = declaration.end;
            unclosed = pos == npos;
            continue;
        } else {
            // A DTD, processing instruction or other markup: up to its '>'.
            size_t end = text.find('>', pos + 1);
            size_t last = end == npos ? n : end;
            if (!fits(1 + static_cast<size_t>(std::count(text.begin() + pos, text.begin() + last, '=')), depth))
                return E_INVALIDARG;
            pos = end == npos ? end : end + 1;
            unclosed = pos == npos;
            continue;
        }
        // A comment or CDATA section.
        if (!fits(1, depth)) return E_INVALIDARG;
        unclosed = pos == npos;
    }
    if (budget) budget->m_left -= cost();
    if (counted) {
        counted->deepest = static_cast<size_t>(deepest);
        counted->elements = static_cast<size_t>(elements);
        counted->objects = objects;
        counted->topText = topText;
        counted->unclosed = unclosed;
    }
    return S_OK;
}

TiXmlElement* XmlReadLimitedDocument(TiXmlDocument& doc, const std::string& text, const char* what,
                                     const char* rootName, CXmlBudget* budget, bool* noElement)
{
    if (noElement) *noElement = false;
    CXmlScanCount counted;
    if (FAILED(XmlCheckDocumentLimits(text, what, XML_DOCUMENT_MAX_BYTES, XML_DOCUMENT_MAX_DEPTH, budget, &counted)))
        return nullptr;
    if (noElement && counted.elements == 0 && !counted.topText && !counted.unclosed) {
        // White space, marks, comments, declarations or other markup whole,
        // and no element: the caller's empty document.
        *noElement = true;
        return nullptr;
    }
    // Through the shared parser entry: a multibyte character cut by the end of
    // the text never carries the parser past it.
    if (!XmlParseText(doc, text)) {
        XmlTraceRefusal("%s refused: not XML (%s)", what, doc.ErrorDesc());
        return nullptr;
    }
    TiXmlElement* root = doc.RootElement();
    if (!root || strcmp(root->Value(), rootName) != 0) {
        XmlTraceRefusal("%s refused: no %s root", what, rootName);
        return nullptr;
    }
    return root;
}
