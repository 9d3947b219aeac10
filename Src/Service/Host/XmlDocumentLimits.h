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
#pragma once

#include <string>

#include "Types.h"

class TiXmlDocument;
class TiXmlElement;

constexpr size_t XML_DOCUMENT_MAX_BYTES = 64 * 1024;
constexpr int XML_DOCUMENT_MAX_DEPTH = 32;
constexpr int XML_DOCUMENT_MAX_ELEMENTS = static_cast<int>(XML_DOCUMENT_MAX_BYTES / 4);
constexpr int XML_ELEMENT_MAX_ATTRIBUTES = 32;

// S_OK when the text is at most maxBytes long, no element in it is nested
// deeper than maxDepth, it holds at most XML_DOCUMENT_MAX_ELEMENTS elements
// and none of them more than XML_ELEMENT_MAX_ATTRIBUTES attributes; else
// E_INVALIDARG (traced with `what` naming the document). The scan reads tags,
// quoted attribute values, comments, CDATA sections and declarations as
// TinyXML does, so it never counts fewer levels, elements or attributes (each
// '=' outside a quoted value counts as one).
HRESULT XmlCheckDocumentLimits(const std::string& text, const char* what, size_t maxBytes = XML_DOCUMENT_MAX_BYTES,
                               int maxDepth = XML_DOCUMENT_MAX_DEPTH);

// Reads an outside document into doc after the limits above: its root element
// when it is named rootName, else NULL (traced with `what`: too large, too
// deep, not XML, another root).
TiXmlElement* XmlReadLimitedDocument(TiXmlDocument& doc, const std::string& text, const char* what,
                                     const char* rootName);
