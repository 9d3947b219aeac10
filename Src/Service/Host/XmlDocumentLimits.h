// The size, nesting and count limits put on XML documents that come from
// outside (the server's access lists and packet filter) before TinyXML reads
// them. TinyXML recurses once per element level, so a small document of deeply
// nested elements would run a thread out of stack, and it looks up every
// attribute among those before it, so thousands of attributes on one element
// cost it a tenth of a second; a short scan of the text refuses such a
// document first. The element bound is what the largest document can hold
// ("<a/>" is the shortest element), so no well-formed document within the
// size limit is refused for its count; what the count of a document's rules
// costs is bounded where they are kept (one set per user, shared by its peers).
//
// What many documents of one message cost together is bounded by a budget
// (CXmlBudget) of reading work, charged from the same scan. Its unit is about
// what TinyXML spends on one object it makes and frees: a document costs one
// unit for each tag (an element's opening or closing tag, a comment,
// declaration, CDATA section or other markup), each attribute and each run of
// text between tags; one for every XML_COST_LEVELS_PER_UNIT levels each of
// them but the closing tags stands nested (TinyXML walks up to the document
// for every piece it links); one for every XML_COST_ATTRIBUTE_PAIRS_PER_UNIT
// pairs of attributes on one element (it checks each against those before
// it); and one for every XML_COST_BYTES_PER_UNIT bytes of its text (inflated,
// scanned and read). However little markup it holds, a document costs at
// least one unit for every XML_COST_MOST_BYTES_PER_UNIT bytes: TinyXML reads
// long names, values and texts a character at a time. Counted so, every shape
// of markup measured (ports, empty or nested elements, elements of 32
// attributes, comments, declarations, other markup, runs of text, long names
// and values) costs 0.1 to 0.15 microseconds a unit once the heap is kept
// warm (ConfigureProcessHeap), documents of ports as much as any. Counting
// elements and attributes alone let documents of markup TinyXML makes other
// objects for cost it seconds for nothing charged.
#pragma once

#include <cstddef>
#include <string>

#include "Types.h"

class TiXmlDocument;
class TiXmlElement;

constexpr size_t XML_DOCUMENT_MAX_BYTES = 64 * 1024;
constexpr int XML_DOCUMENT_MAX_DEPTH = 32;
constexpr int XML_DOCUMENT_MAX_ELEMENTS = static_cast<int>(XML_DOCUMENT_MAX_BYTES / 4);
constexpr int XML_ELEMENT_MAX_ATTRIBUTES = 32;

constexpr size_t XML_COST_BYTES_PER_UNIT = 32;
constexpr size_t XML_COST_LEVELS_PER_UNIT = 8;
constexpr size_t XML_COST_ATTRIBUTE_PAIRS_PER_UNIT = 32;
constexpr size_t XML_COST_MOST_BYTES_PER_UNIT = 16;

// What the scan counted of a document it passed: the level of its deepest
// element (the root stands at 1, an empty element one below its parent), its
// elements, and its objects (tags, attributes and runs of text). TinyXML
// makes no more of the document than that. And whether it met text at the
// top level (TinyXML reads nothing after it, and the scan stopped there), or
// markup that the text ends before it is closed.
struct CXmlScanCount {
    size_t deepest = 0;
    size_t elements = 0;
    size_t objects = 0;
    bool topText = false;
    bool unclosed = false;
};

// The reading work, in the units above, that the documents of one message may
// cost together. A document is charged whole once its scan passes, before
// TinyXML reads it (a text that then proves not to be XML has cost its parse
// all the same); one that its scan refuses for a limit is charged what the
// scan read of it. A document that would take more than is left is refused
// unread and spends the budget: every later document of the message is
// refused at once, unscanned. One thread uses a budget.
class CXmlBudget {
public:
    explicit CXmlBudget(size_t units) : m_left(units) {}
    // Units still to spend.
    size_t Left() const { return m_left; }
    // A document was refused for the budget: no more are read.
    bool Spent() const { return m_spent; }

private:
    friend HRESULT XmlCheckDocumentLimits(const std::string&, const char*, size_t, int, CXmlBudget*,
                                          CXmlScanCount*);
    size_t m_left;
    bool m_spent = false;
};

// S_OK when the text is at most maxBytes long, no element in it is nested
// deeper than maxDepth, it holds at most XML_DOCUMENT_MAX_ELEMENTS elements
// and none of them more than XML_ELEMENT_MAX_ATTRIBUTES attributes, and (with
// a budget) its cost fits what is left of the budget, which is then charged
// with it, and *counted (when given) gets what the scan counted; else
// E_INVALIDARG (traced with `what` naming the document).
//
// The scan reads the text as TinyXML does, so that it never counts fewer
// levels, elements, attributes or other objects than TinyXML makes: an
// element is a '<' and a letter, '_' or a byte from 127 on; an attribute is
// each '=' outside a value, and its value is quoted up to the same quote or
// else runs up to white space, '/' or '>' (a '<' in it included); an XML
// declaration ends at a '>' outside the values of its version, encoding and
// standalone; comments, CDATA and any other markup end where TinyXML ends
// them; a run of text counts when it holds more than white space, and one at
// the top level ends the scan (TinyXML reads no further).
//
// It reads each part of the text in TinyXML's encoding there: UTF-8 all
// through a text that starts with the byte-order mark; else byte by byte up
// to the end of the first XML declaration at the top level, and after it
// UTF-8 when that declaration names no encoding or one whose name starts with
// "UTF-8" or "UTF8" (in any case), else byte by byte (ISO-8859-1,
// windows-1252, ...). Where TinyXML reads UTF-8 it passes over the byte-order
// mark and the two non-characters after it (EF BF BE, EF BF BF) as white
// space between markup and reads them as characters inside a value or text;
// so does the scan. There a quoted value or run of text that holds a
// character cut short (a lead byte C2-F4 followed too soon by an ASCII byte)
// is refused: TinyXML would read that character over the quote or '<' behind
// it, and its values and text would end elsewhere than they seem. So is,
// in any encoding, a quoted value or run of text (where TinyXML reads
// references; comments, CDATA and other markup it reads byte by byte) that
// holds "&#" other than as a character reference of digits closed by its ';'
// ("&#65;", "&#x41;", or none: "&#;"): TinyXML reads such a reference up to
// the next ';', over any quote, tag or text on the way.
HRESULT XmlCheckDocumentLimits(const std::string& text, const char* what, size_t maxBytes = XML_DOCUMENT_MAX_BYTES,
                               int maxDepth = XML_DOCUMENT_MAX_DEPTH, CXmlBudget* budget = nullptr,
                               CXmlScanCount* counted = nullptr);

// Reads an outside document into doc after the limits above (charged to the
// budget when one is given): its root element when it is named rootName, else
// NULL (traced with `what`: too large, too deep, over the budget, not XML,
// another root). With noElement given, a document that holds no element (only
// white space, marks, comments, declarations or other markup, each closed)
// gives NULL untraced and *noElement true, for the caller to read as an empty
// one.
TiXmlElement* XmlReadLimitedDocument(TiXmlDocument& doc, const std::string& text, const char* what,
                                     const char* rootName, CXmlBudget* budget = nullptr, bool* noElement = nullptr);

// The line of a document refused (its format's first argument names the
// document): at warning level, as a user's access or the packet filter hangs
// on it, through one rate limit shared by all such lines, as the server
// decides how many documents it sends. No secret goes in it.
void XmlTraceRefusal(const char* format, ...) __attribute__((format(printf, 1, 2)));
