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
// (CXmlBudget): TinyXML makes an object for every element and every attribute
// and frees each again, which is nearly all of a document's cost, so the
// budget counts both.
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

// The elements and attributes that the documents of one message may make
// TinyXML read together. A document is charged whole once its scan passes,
// before TinyXML reads it (a text that then proves not to be XML has cost its
// parse all the same). A document that would take more than is left is
// refused unread and spends the budget: every later document of the message is
// refused at once, unscanned. One thread uses a budget.
class CXmlBudget {
public:
    explicit CXmlBudget(size_t items) : m_left(items) {}
    // Elements and attributes still to spend.
    size_t Left() const { return m_left; }
    // A document was refused for the budget: no more are read.
    bool Spent() const { return m_spent; }

private:
    friend HRESULT XmlCheckDocumentLimits(const std::string&, const char*, size_t, int, CXmlBudget*);
    size_t m_left;
    bool m_spent = false;
};

// S_OK when the text is at most maxBytes long, no element in it is nested
// deeper than maxDepth, it holds at most XML_DOCUMENT_MAX_ELEMENTS elements
// and none of them more than XML_ELEMENT_MAX_ATTRIBUTES attributes, and (with
// a budget) its elements and attributes fit what is left of the budget, which
// is then charged with them; else E_INVALIDARG (traced with `what` naming the
// document). The scan reads tags, quoted attribute values, comments, CDATA
// sections and declarations as TinyXML does, so it never counts fewer levels,
// elements or attributes (each '=' outside a quoted value counts as one).
HRESULT XmlCheckDocumentLimits(const std::string& text, const char* what, size_t maxBytes = XML_DOCUMENT_MAX_BYTES,
                               int maxDepth = XML_DOCUMENT_MAX_DEPTH, CXmlBudget* budget = nullptr);

// Reads an outside document into doc after the limits above (charged to the
// budget when one is given): its root element when it is named rootName, else
// NULL (traced with `what`: too large, too deep, over the budget, not XML,
// another root).
TiXmlElement* XmlReadLimitedDocument(TiXmlDocument& doc, const std::string& text, const char* what,
                                     const char* rootName, CXmlBudget* budget = nullptr);
