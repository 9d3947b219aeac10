/*
 * Stores and reads configuration fields as child elements whose VALUE attribute holds the text.
 * Loading reads the file through ReadRegularFile, turns every CR line end into LF, then hands a
 * zero-padded copy of the text to TinyXML. Each setter adds a new child element, while each getter
 * reads only the first child of that name. The getters leave the caller's variable alone when the
 * field is absent, so defaults set beforehand survive.
 */
#include "XmlValue.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <tinyxml.h>

#include "Folders.h"
#include "Result.h"

bool XmlParseText(TiXmlDocument& doc, const std::string& text)
{
    std::string padded;
    padded.reserve(text.size() + 8);
    padded = text;
    // The zeros are part of the string's contents, so c_str() shows the parser an ordinary end of
    // text while the bytes after it stay inside the buffer.
    padded.append(8, '\0');
    doc.Parse(padded.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    return !doc.Error();
}

HRESULT XmlLoadDocument(TiXmlDocument& doc, const std::string& path)
{
    std::string data;
    HRESULT hr = ReadRegularFile(path, CONFIG_FILE_MAX, data);
    if (FAILED(hr)) return hr;
    // Line ends as the parser's own file loader leaves them: CR LF and a lone
    // CR become LF.
    std::string text;
    text.reserve(data.size());
    for (size_t i = 0; i < data.size(); i++) {
        if (data[i] != '\r') {
            text += data[i];
            continue;
        }
        text += '\n';
        // For example, "a\r\nb" and "a\rb" both become "a\nb", and "\r\r\n" becomes "\n\n".
        if (i + 1 < data.size() && data[i + 1] == '\n') i++;
    }
    return XmlParseText(doc, text) ? S_OK : E_FAIL;
}

void XmlSetValueString(TiXmlElement* parent, const char* name, const std::string& value)
{
    TiXmlElement e(name);
    e.SetAttribute("VALUE", value.c_str());
    // Calling this twice with one name adds a second element, and the readers only ever see the
    // first.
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
    // strtoll stops at the first non-digit, so "-7x" gives -7. On overflow it returns LLONG_MAX or
    // LLONG_MIN, which the clamps below turn into INT_MAX or INT_MIN, so "5000000000" reads as
    // INT_MAX.
    long long n = strtoll(text, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int32_t>(n);
}

// For example, "true" and "True" give TRUE, while "1", "yes" or a null pointer give FALSE.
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
