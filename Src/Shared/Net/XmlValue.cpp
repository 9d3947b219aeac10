#include "XmlValue.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <tinyxml.h>

bool XmlParseText(TiXmlDocument& doc, const std::string& text)
{
    std::string padded;
    padded.reserve(text.size() + 8);
    padded = text;
    padded.append(8, '\0');
    doc.Parse(padded.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    return !doc.Error();
}

bool XmlLoadFile(TiXmlDocument& doc, const char* path)
{
    FILE* f = path ? fopen(path, "rb") : nullptr;
    if (f == nullptr) {
        doc.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    std::string text;
    char buffer[4096];
    bool lastCR = false;
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) {
        // CR LF and a lone CR become LF.
        for (size_t i = 0; i < n; i++) {
            const char c = buffer[i];
            if (c == '\n' && lastCR) {
                lastCR = false;
                continue;
            }
            lastCR = c == '\r';
            text += lastCR ? '\n' : c;
        }
    }
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        doc.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    return XmlParseText(doc, text);
}

void XmlSetValueString(TiXmlElement* parent, const char* name, const std::string& value)
{
    TiXmlElement e(name);
    e.SetAttribute("VALUE", value.c_str());
    parent->InsertEndChild(e);
}

void XmlSetValueInt(TiXmlElement* parent, const char* name, int32_t value)
{
    XmlSetValueString(parent, name, std::to_string(value));
}

void XmlSetValueBool(TiXmlElement* parent, const char* name, BOOL value)
{
    XmlSetValueString(parent, name, value ? "TRUE" : "FALSE");
}

const char* XmlValue(const TiXmlElement* parent, const char* name)
{
    const TiXmlElement* e = parent->FirstChildElement(name);
    return e ? e->Attribute("VALUE") : nullptr;
}

int32_t XmlParseInt(const char* text)
{
    if (!text) return 0;
    long long n = strtoll(text, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int32_t>(n);
}

BOOL XmlParseBool(const char* text) { return text && strcasecmp(text, "TRUE") == 0 ? TRUE : FALSE; }

BOOL XmlGetValueString(const TiXmlElement* parent, const char* name, std::string& value)
{
    const char* v = XmlValue(parent, name);
    if (!v) return FALSE;
    value = v;
    return TRUE;
}

BOOL XmlGetValueInt(const TiXmlElement* parent, const char* name, int32_t& value)
{
    const char* v = XmlValue(parent, name);
    if (!v) return FALSE;
    value = XmlParseInt(v);
    return TRUE;
}

BOOL XmlGetValueBool(const TiXmlElement* parent, const char* name, BOOL& value)
{
    const char* v = XmlValue(parent, name);
    if (!v) return FALSE;
    value = XmlParseBool(v);
    return TRUE;
}
