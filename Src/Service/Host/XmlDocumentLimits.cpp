#include "XmlDocumentLimits.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Result.h"
#include "TraceLog.h"
#include "XmlValue.h"

namespace {

// The position after the first `end` at or after pos, or npos.
size_t SkipPast(const std::string& text, size_t pos, const char* end)
{
    size_t at = text.find(end, pos);
    return at == std::string::npos ? std::string::npos : at + strlen(end);
}

// Whether text[from, to) holds more than white space: TinyXML makes a text
// object for such a run between two tags, and none for white space alone.
bool HoldsText(const std::string& text, size_t from, size_t to)
{
    for (; from < to; from++)
        if (!isspace(static_cast<unsigned char>(text[from]))) return true;
    return false;
}

// Whether TinyXML reads a '<' followed by c as an element (its name starts
// with a letter, '_' or any byte from 127 on); it reads any other markup that
// is no comment or CDATA up to its first '>'.
bool StartsName(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 127 || u == '_' || isalpha(u);
}

// TinyXML's white space before an attribute's value. In a document it reads
// as UTF-8 it also skips the byte-order mark and the two non-characters after
// it there, but a text holding them anywhere but a mark at its start is
// refused first (StrayMark), so ASCII white space is all this meets.
size_t SkipSpace(const std::string& text, size_t pos)
{
    while (pos < text.size() && isspace(static_cast<unsigned char>(text[pos]))) pos++;
    return pos;
}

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
    for (size_t at = text.find("&#", from); at < to; at = text.find("&#", at + 2)) {
        size_t i = at + 2;
        const bool hex = i < text.size() && text[i] == 'x';
        if (hex) i++;
        while (i < text.size() && (hex ? isxdigit(static_cast<unsigned char>(text[i]))
                                       : isdigit(static_cast<unsigned char>(text[i]))))
            i++;
        if (i >= text.size() || text[i] != ';') return at;
    }
    return std::string::npos;
}

// The position after an attribute's value that starts at pos (behind its
// '='), as TinyXML reads it: quoted up to the same quote, else up to white
// space, '/' or '>', a '<' included. *reference gets the first malformed
// reference in a quoted value (MalformedReference), else npos.
size_t SkipValue(const std::string& text, size_t pos, size_t* reference)
{
    *reference = std::string::npos;
    pos = SkipSpace(text, pos);
    if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
        size_t close = text.find(text[pos], pos + 1);
        size_t end = close == std::string::npos ? text.size() : close;
        *reference = MalformedReference(text, pos + 1, end);
        return close == std::string::npos ? text.size() : close + 1;
    }
    while (pos < text.size() && !isspace(static_cast<unsigned char>(text[pos])) && text[pos] != '/' &&
           text[pos] != '>')
        pos++;
    return pos;
}

// Whether the text at pos starts with `word`, in any case, as TinyXML
// compares the names of declarations and their attributes.
bool StartsWithAnyCase(const std::string& text, size_t pos, const char* word)
{
    for (; *word; word++, pos++)
        if (pos >= text.size() || tolower(static_cast<unsigned char>(text[pos])) != *word) return false;
    return true;
}

// Whether TinyXML may read the text as UTF-8: it starts with the byte-order
// mark, or holds an XML declaration.
bool MayBeUtf8(const std::string& text)
{
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) return true;
    for (size_t at = text.find("<?"); at != std::string::npos; at = text.find("<?", at + 2))
        if (StartsWithAnyCase(text, at, "<?xml")) return true;
    return false;
}

// The end of an XML declaration at pos, as TinyXML reads it: a '>' outside
// the values of its version, encoding and standalone, which it reads as
// attributes (their values may hold a '>'); whatever else stands in it is
// passed over up to white space or a '>'. npos when the text ends first.
// *attributes gets the values read, *reference the first malformed reference
// in a quoted one (MalformedReference) or npos.
size_t SkipDeclaration(const std::string& text, size_t pos, size_t* attributes, size_t* reference)
{
    *reference = std::string::npos;
    const size_t n = text.size();
    size_t i = pos + 5; // behind "<?xml"
    while (i < n && text[i] != '>') {
        i = SkipSpace(text, i);
        if (StartsWithAnyCase(text, i, "version") || StartsWithAnyCase(text, i, "encoding") ||
            StartsWithAnyCase(text, i, "standalone")) {
            while (i < n && text[i] != '=' && text[i] != '>' && !isspace(static_cast<unsigned char>(text[i]))) i++;
            i = SkipSpace(text, i);
            if (i < n && text[i] == '=') { // else TinyXML stops here
                ++*attributes;
                i = SkipValue(text, i + 1, reference);
                if (*reference != std::string::npos) return i;
            }
        } else {
            while (i < n && text[i] != '>' && !isspace(static_cast<unsigned char>(text[i]))) i++;
        }
    }
    return i < n ? i + 1 : std::string::npos;
}

// The first character cut short, read as UTF-8 (a lead byte that TinyXML
// reads with the next one to three bytes, where one of them is ASCII), or
// npos. TinyXML would read such a character over the quote or '<' behind it,
// and where its values and text end would no longer be where they seem.
size_t CutCharacter(const std::string& text)
{
    const size_t n = text.size();
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0xC2 || c > 0xF4) continue;
        size_t length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        for (size_t k = 1; k < length; k++)
            if (i + k >= n || static_cast<unsigned char>(text[i + k]) < 0x80) return i;
    }
    return std::string::npos;
}

// The first of the byte-order mark and the two non-characters after it
// (EF BB BF, EF BF BE, EF BF BF) that is not a mark at the start, or npos.
// TinyXML skips them as white space between markup wherever it reads the
// text as UTF-8, but reads them as the start of a name or value where it
// does not (in the XML declaration that settles it, for one), so where the
// markup around one ends depends on what it has read before. A document holds
// none but its leading mark; one that holds another is refused.
size_t StrayMark(const std::string& text)
{
    for (size_t at = text.find('\xEF'); at != std::string::npos; at = text.find('\xEF', at + 1)) {
        if (at == 0 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) continue;
        if (text.compare(at, 3, "\xEF\xBB\xBF") == 0 || text.compare(at, 3, "\xEF\xBF\xBE") == 0 ||
            text.compare(at, 3, "\xEF\xBF\xBF") == 0)
            return at;
    }
    return std::string::npos;
}

} // namespace

HRESULT XmlCheckDocumentLimits(const std::string& text, const char* what, size_t maxBytes, int maxDepth,
                               CXmlBudget* budget, CXmlScanCount* counted)
{
    if (budget && budget->m_spent) return E_INVALIDARG; // the caller traced the spent budget once
    if (text.size() > maxBytes) {
        g_TraceLog.Trace("%s refused: %zu bytes, over %zu", what, text.size(), maxBytes);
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
        g_TraceLog.Trace("%s refused: more reading than the %zu units left to its message", what, budget->m_left);
        budget->m_spent = true;
        return false;
    };
    // Refused for a limit: what was scanned is charged, as it was read.
    auto refuse = [&](const char* format, int limit) {
        g_TraceLog.Trace(format, what, limit);
        if (budget) budget->m_left -= cost();
        return E_INVALIDARG;
    };
    // Refused for a byte the scan cannot read as TinyXML would: charged as one
    // refused for a limit.
    auto refuseAt = [&](const char* format, size_t at) {
        g_TraceLog.Trace(format, what, at);
        if (budget) budget->m_left -= cost();
        return E_INVALIDARG;
    };
    const char* const kReference = "%s refused: the character reference at byte %zu is not digits closed by ';'";
    if (!fits(0, 0)) return E_INVALIDARG;
    size_t mark = StrayMark(text);
    if (mark != std::string::npos)
        return refuseAt("%s refused: a byte-order mark or U+FFFE/U+FFFF at byte %zu", mark);
    if (MayBeUtf8(text)) {
        size_t cut = CutCharacter(text);
        if (cut != std::string::npos)
            return refuseAt("%s refused: read as UTF-8, its character at byte %zu is cut short", cut);
    }
    int depth = 0;
    int elements = 0;
    int deepest = 0;
    size_t pos = 0;
    const size_t n = text.size();
    while (pos < n) {
        size_t next = text.find('<', pos);
        const size_t runEnd = next == std::string::npos ? n : next;
        if (HoldsText(text, pos, runEnd)) {
            if (!fits(1, depth)) return E_INVALIDARG;
            size_t reference = MalformedReference(text, pos, runEnd);
            if (reference != std::string::npos) return refuseAt(kReference, reference);
        }
        pos = next;
        if (pos == std::string::npos) break;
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
                    size_t reference;
                    i = SkipValue(text, i + 1, &reference);
                    if (reference != std::string::npos) return refuseAt(kReference, reference);
                } else if (c == '"' || c == '\'') {
                    size_t close = text.find(c, i + 1);
                    i = close == std::string::npos ? n : close + 1;
                } else {
                    i++;
                }
            }
            if (!fits(1 + attributes, depth, attributes)) return E_INVALIDARG;
            if (++elements > XML_DOCUMENT_MAX_ELEMENTS)
                return refuse("%s refused: more than %d elements", XML_DOCUMENT_MAX_ELEMENTS);
            deepest = std::max(deepest, depth + 1);
            size_t last = i; // the last character before '>' that is not white space
            while (last > pos + 1 && isspace(static_cast<unsigned char>(text[last - 1]))) last--;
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
            continue;
        } else if (text.compare(pos, 4, "<!--") == 0) {
            pos = SkipPast(text, pos + 4, "-->");
        } else if (text.compare(pos, 9, "<![CDATA[") == 0) {
            pos = SkipPast(text, pos + 9, "]]>");
        } else if (StartsWithAnyCase(text, pos, "<?xml")) {
            size_t values = 0, reference;
            pos = SkipDeclaration(text, pos, &values, &reference);
            if (!fits(1 + values, depth)) return E_INVALIDARG;
            if (reference != std::string::npos) return refuseAt(kReference, reference);
            continue;
        } else {
            // A DTD, processing instruction or other markup: up to its '>'.
            size_t end = text.find('>', pos + 1);
            size_t last = end == std::string::npos ? n : end;
            if (!fits(1 + static_cast<size_t>(std::count(text.begin() + pos, text.begin() + last, '=')), depth))
                return E_INVALIDARG;
            pos = end == std::string::npos ? end : end + 1;
            continue;
        }
        // A comment or CDATA section.
        if (!fits(1, depth)) return E_INVALIDARG;
    }
    if (budget) budget->m_left -= cost();
    if (counted) {
        counted->deepest = static_cast<size_t>(deepest);
        counted->elements = static_cast<size_t>(elements);
        counted->objects = objects;
    }
    return S_OK;
}

TiXmlElement* XmlReadLimitedDocument(TiXmlDocument& doc, const std::string& text, const char* what,
                                     const char* rootName, CXmlBudget* budget)
{
    if (FAILED(XmlCheckDocumentLimits(text, what, XML_DOCUMENT_MAX_BYTES, XML_DOCUMENT_MAX_DEPTH, budget)))
        return nullptr;
    // Through the shared parser entry: a multibyte character cut by the end of
    // the text never carries the parser past it.
    if (!XmlParseText(doc, text)) {
        g_TraceLog.Trace("%s refused: not XML (%s)", what, doc.ErrorDesc());
        return nullptr;
    }
    TiXmlElement* root = doc.RootElement();
    if (!root || strcmp(root->Value(), rootName) != 0) {
        g_TraceLog.Trace("%s refused: no %s root", what, rootName);
        return nullptr;
    }
    return root;
}
