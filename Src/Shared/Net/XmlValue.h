// The value rule of the XML files both programs keep (Proxy.xml, Client.xml,
// DNSCache.xml): each field is a child element whose attribute VALUE holds the
// value; strings as text, integers in decimal, booleans "TRUE" or "FALSE" (read
// back as TRUE only for "TRUE" in any letter case). A reader takes the first
// child element of the field's name.
#pragma once

#include <string>

#include "Types.h"

class TiXmlDocument;
class TiXmlElement;

// Parses the XML file at path into doc. The file is read as ReadRegularFile
// reads it (O_NONBLOCK, a regular file only, at most CONFIG_FILE_MAX bytes) and
// the parser is handed its bytes, so that a FIFO or a huge file under the name
// never hangs the program. S_OK; ReadRegularFile's failure; E_FAIL when the
// text does not parse (doc then tells why).
HRESULT XmlLoadDocument(TiXmlDocument& doc, const std::string& path);
// Parses text as an XML document into doc; false when it does not parse (doc
// tells why). The parser reads a multibyte UTF-8 character whole, by its first
// byte, so one cut short by the end of the text would carry it past the text's
// terminating zero; the text is handed over with zeros behind it for the
// longest such character.
bool XmlParseText(TiXmlDocument& doc, const std::string& text);

void XmlSetValueString(TiXmlElement* parent, const char* name, const std::string& value);
void XmlSetValueInt(TiXmlElement* parent, const char* name, int32_t value);
void XmlSetValueBool(TiXmlElement* parent, const char* name, BOOL value);

// The VALUE of the first child element with that name; NULL when the element or
// its VALUE is missing.
const char* XmlValue(const TiXmlElement* parent, const char* name);

// atoi's reading (leading white space, a sign, the digits that follow; 0 when no
// number starts the text), kept within 32 bits instead of overflowing.
int32_t XmlParseInt(const char* text);
BOOL XmlParseBool(const char* text);

// FALSE, and value untouched, when the field or its VALUE is absent: the field
// then keeps its default.
BOOL XmlGetValueString(const TiXmlElement* parent, const char* name, std::string& value);
BOOL XmlGetValueInt(const TiXmlElement* parent, const char* name, int32_t& value);
BOOL XmlGetValueBool(const TiXmlElement* parent, const char* name, BOOL& value);
