#include "XmlDocumentLimits.h"

#include <tinyxml.h>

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

} // namespace

HRESULT XmlCheckDocumentLimits(const std::string& text, const char* what, size_t maxBytes, int maxDepth,
                               CXmlBudget* budget)
{
    if (budget && budget->m_spent) return E_INVALIDARG; // the caller traced the spent budget once
    if (text.size() > maxBytes) {
        g_TraceLog.Trace("%s refused: %zu bytes, over %zu", what, text.size(), maxBytes);
        return E_INVALIDARG;
    }
    int depth = 0;
    int elements = 0;
    size_t items = 0; // elements and attributes, for the budget
    size_t pos = 0;
    const size_t n = text.size();
    while (pos < n) {
        pos = text.find('<', pos);
        if (pos == std::string::npos) break;
        if (text.compare(pos, 4, "<!--") == 0) {
            pos = SkipPast(text, pos + 4, "-->");
        } else if (text.compare(pos, 9, "<![CDATA[") == 0) {
            pos = SkipPast(text, pos + 9, "]]>");
        } else if (pos + 1 < n && (text[pos + 1] == '?' || text[pos + 1] == '!')) {
            pos = SkipPast(text, pos + 2, ">");
        } else if (pos + 1 < n && text[pos + 1] == '/') {
            if (depth > 0) depth--;
            pos = SkipPast(text, pos + 2, ">");
        } else {
            // An opening tag: up to its '>' outside quoted values; "/>" closes it at once.
            size_t i = pos + 1;
            char quote = 0;
            char last = 0;
            int attributes = 0;
            for (; i < n; i++) {
                char c = text[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    if (++attributes > XML_ELEMENT_MAX_ATTRIBUTES) {
                        g_TraceLog.Trace("%s refused: an element with more than %d attributes", what,
                                         XML_ELEMENT_MAX_ATTRIBUTES);
                        return E_INVALIDARG;
                    }
                } else if (c == '>') {
                    break;
                } else if (c == '<') {
                    break; // a new tag starts: TinyXML reads this one as an element too
                }
                if (!isspace(static_cast<unsigned char>(c))) last = c;
            }
            if (++elements > XML_DOCUMENT_MAX_ELEMENTS) {
                g_TraceLog.Trace("%s refused: more than %d elements", what, XML_DOCUMENT_MAX_ELEMENTS);
                return E_INVALIDARG;
            }
            items += 1 + attributes;
            if (budget && items > budget->m_left) {
                // Stopped here: the rest of the text is not even scanned.
                g_TraceLog.Trace("%s refused: more elements and attributes than the %zu left to its message", what,
                                 budget->m_left);
                budget->m_spent = true;
                return E_INVALIDARG;
            }
            bool selfClosing = i < n && text[i] == '>' && last == '/';
            if (!selfClosing && ++depth > maxDepth) {
                g_TraceLog.Trace("%s refused: elements nested deeper than %d", what, maxDepth);
                return E_INVALIDARG;
            }
            pos = i < n && text[i] == '>' ? i + 1 : i;
        }
    }
    if (budget) budget->m_left -= items;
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
