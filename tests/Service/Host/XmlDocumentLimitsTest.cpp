// What reading a document is charged against what TinyXML then does with
// it: for every shape of markup a 64 KiB document can hold, the charge covers
// each object TinyXML makes (elements, attributes, text, comments,
// declarations, CDATA, other markup), the levels it walks up from each, the
// attributes it checks against one another, the bytes it reads and the
// characters it keeps, so a budget of reading bounds all of it whatever the
// documents hold; and TinyXML nests no element deeper, and makes no more
// elements or objects, than the scan counted.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "ComputerACLEntry.h"
#include "ComputerProtEntries.h"
#include "Result.h"
#include "TinyXmlWork.h"
#include "XmlDocumentLimits.h"
#include "XmlValue.h"

namespace {

// A document of one port, then `unit` as often as it fits 64 KiB.
std::string Filled(const std::string& unit)
{
    std::string d = "<ACLEntry><Entry type=\"firewall\" status=\"on\"><ExceptionList><Service name=\"s\" "
                    "type=\"custom\"><Port number=\"1\" protocol=\"TCP\" flag=\"0\"/>";
    const std::string tail = "</Service></ExceptionList></Entry></ACLEntry>";
    while (d.size() + unit.size() + tail.size() < ACL_DOCUMENT_MAX_BYTES) d += unit;
    return d + tail;
}

std::string Repeat(const std::string& s, int times)
{
    std::string r;
    for (int i = 0; i < times; i++) r += s;
    return r;
}

// head, then opening tags "<c>" up to 64 KiB: 21,000 levels for a parser that
// reads past head's end.
std::string Nested(const std::string& head)
{
    return head + Repeat("<c>", static_cast<int>((XML_DOCUMENT_MAX_BYTES - 1 - head.size()) / 3));
}

// Scans the document with an ample budget; on S_OK reads it with TinyXML and
// checks that TinyXML made no more than the scan counted, nor more than it charged.
HRESULT ScanAndCompare(const std::string& text)
{
    CXmlBudget budget(SIZE_MAX / 2);
    CXmlScanCount counted;
    HRESULT hr = XmlCheckDocumentLimits(text, "document", XML_DOCUMENT_MAX_BYTES, XML_DOCUMENT_MAX_DEPTH, &budget,
                                        &counted);
    if (hr != S_OK) return hr;
    EXPECT_LE(counted.deepest, static_cast<size_t>(XML_DOCUMENT_MAX_DEPTH) + 1);
    TiXmlDocument doc;
    XmlParseText(doc, text); // what it makes up to an error counts too
    CTinyXmlWork made;
    made.Count(&doc);
    EXPECT_LE(made.deepest, counted.deepest);
    EXPECT_LE(made.elements, counted.elements);
    EXPECT_LE(made.objects, counted.objects);
    EXPECT_GE(SIZE_MAX / 2 - budget.Left(), made.LeastCharge(text.size()));
    return hr;
}

} // namespace

TEST(XmlDocumentLimits, EveryShapeIsChargedWhatTinyXmlMakesOfIt)
{
    std::string attributes = "<a";
    for (int i = 0; i < 32; i++)
        attributes += std::string(" ") + static_cast<char>('A' + i % 26) + (i < 26 ? "" : "x") + "=''";
    const std::string fill(60000, 'v');
    const struct {
        const char* what;
        std::string doc;
    } cases[] = {
        {"ports", Filled("<Port number=\"20001\" protocol=\"TCP\" flag=\"0\"/>")},
        {"empty elements", Filled("<a/>")},
        {"elements with closing tags", Filled("<a></a>")},
        {"elements nested 26 deep", Filled(Repeat("<a>", 26) + Repeat("</a>", 26))},
        {"elements of 32 attributes", Filled(attributes + "/>")},
        {"unquoted attributes", Filled("<a b=1 c=2 d=3/>")},
        {"runs of text", Filled("<a/>x")},
        {"comments", Filled("<!---->")},
        {"declarations", Filled("<?xml?>")},
        {"declarations with attributes", Filled("<?xml version='1' encoding='x' standalone='y'?>")},
        {"processing instructions", Filled("<?a?>")},
        {"DTDs and other markup", Filled("<!a>")},
        {"CDATA", Filled("<![CDATA[]]>")},
        {"a long name", Filled("<" + fill + "/>")},
        {"a long value", Filled("<a b='" + fill + "'/>")},
        {"long text", Filled("<a>" + fill + "</a>")},
        {"entities", Filled("<a>&amp;&lt;&#65;&#x42;</a>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.doc.size(), ACL_DOCUMENT_MAX_BYTES);
        EXPECT_EQ(S_OK, ScanAndCompare(c.doc));
        TiXmlDocument doc;
        EXPECT_TRUE(XmlParseText(doc, c.doc)) << doc.ErrorDesc();
    }
}

// Markup that TinyXML reads further than a first look at the text suggests:
// the scan reads it as TinyXML does, so such a document is either charged
// all TinyXML makes of it or refused for a limit, never read half counted
// (40 attributes on one element, uncounted, would cost TinyXML its lookups of
// each among those before it). TinyXML reads a character reference "&#" up to
// the next ';' wherever it stands, over quotes, tags and text (21,000 levels
// hidden behind one); a document that escapes its text holds none but digits
// closed by their ';', so any other is refused, but only where TinyXML reads
// references: in comments, CDATA and other markup "&#" is text like any other.
TEST(XmlDocumentLimits, MarkupIsReadAsTinyXmlReadsIt)
{
    std::string attributes;
    for (int i = 0; i < 40; i++) attributes += " a" + std::to_string(i) + "=''";
    const struct {
        const char* what;
        std::string doc;
        HRESULT hr;
    } cases[] = {
        {"an unquoted value holds a '<'", "<ACLEntry><Entry b=<!--" + attributes + " --></Entry></ACLEntry>",
         E_INVALIDARG},
        {"a declaration's value holds a '>'",
         "<?xml version=\"><x y='\" ?><ACLEntry" + attributes + "/><z q='/>", E_INVALIDARG},
        {"markup that is no element ends at its '>'",
         "<ACLEntry><9 a=\"/>" + Repeat("<b/>", 100) + "</ACLEntry>", S_OK},
        {"read as UTF-8, a character cut short before a quote",
         "<?xml version=\"1.0\"?><ACLEntry><Entry a='\xF0' X='  " + attributes + " '/></ACLEntry>", E_INVALIDARG},
        {"read as UTF-8, a character cut short before a '<'",
         "<?xml version=\"1.0\"?><ACLEntry>x\xE0<!-- <a" + attributes + "/> --></ACLEntry>", E_INVALIDARG},
        {"read byte by byte, the same characters are no harm",
         "<ACLEntry>x\xE0<!-- <a" + attributes + "/> --><Entry a='\xF0' X='  " + attributes + " '/></ACLEntry>",
         S_OK},
        {"whole characters read as UTF-8",
         "<?xml version=\"1.0\"?><ACLEntry><Entry name='Caf\xC3\xA9' n='\xE6\x97\xA5'>\xF0\x9F\x98\x80</Entry>"
         "</ACLEntry>",
         S_OK},
        {"'&#' in a value, its ';' in the next value", Nested("<ACLEntry x=\"&#\" w='#5;\">"), E_INVALIDARG},
        {"the other quotes", Nested("<ACLEntry x='&#' w=\"#5;'>"), E_INVALIDARG},
        {"'&#x'", Nested("<ACLEntry x=\"&#x\" w='x5;\">"), E_INVALIDARG},
        {"'&#' in a run of text", Nested("<ACLEntry>&#<!--#5;"), E_INVALIDARG},
        {"'&#x' in a run of text", Nested("<ACLEntry>&#x<!--xa;"), E_INVALIDARG},
        {"'&#' in a declaration's value", Nested("<?xml version=\"&#\" encoding='#5;\"?><ACLEntry>"),
         E_INVALIDARG},
        {"the packet-filter document", Nested("<PacketFilter enabled=\"1\" x=\"&#\" w='#5;\">"), E_INVALIDARG},
        {"no digits (TinyXML reads a NUL)", "<ACLEntry x=\"&#;\">&#;</ACLEntry>", S_OK},
        {"no hexadecimal digits", "<ACLEntry x=\"&#x;\">&#x;</ACLEntry>", S_OK},
        {"no ';'", "<ACLEntry x=\"&#65\"/>", E_INVALIDARG},
        {"a capital X", "<ACLEntry>&#X41;</ACLEntry>", E_INVALIDARG},
        {"at the end of the root's text", "<ACLEntry>&#</ACLEntry>", E_INVALIDARG},
        // TinyXML reads a document up to its first text outside the elements,
        // and nothing after it: whatever stands there is no harm.
        {"after the root", "<ACLEntry/>&#", S_OK},
        {"after the root, a space before it", "<ACLEntry><Entry/></ACLEntry> &#q", S_OK},
        {"after the root, markup hidden behind it", Nested("<ACLEntry/> &#x <c x=\"&#\" w='#5;\">"), S_OK},
        {"in the root, markup hidden behind it", Nested("<ACLEntry> &#x <c x=\"&#\" w='#5;\">"), E_INVALIDARG},
        // Where TinyXML reads no reference, "&#" is no reference.
        {"a comment", "<ACLEntry><!-- ticket &#12 --><Entry/></ACLEntry>", S_OK},
        {"a comment before the root", "<?xml version=\"1.0\"?><!-- rev &#3 --><ACLEntry/>", S_OK},
        {"CDATA", "<ACLEntry><![CDATA[&# &#x <a>]]><Entry/></ACLEntry>", S_OK},
        {"a processing instruction", "<?pi &#12 ?><ACLEntry><?pi &#x?></ACLEntry>", S_OK},
        {"a DOCTYPE", "<!DOCTYPE ACLEntry [&#12]><ACLEntry/>", S_OK},
        {"an unquoted value", "<ACLEntry x=&#12 y=1/>", S_OK},
        // The byte-order mark and the two non-characters after it: TinyXML
        // skips them as white space between markup where it reads UTF-8, and
        // not in the declaration that settles that (so there it reads a mark
        // before "version" as something else, up to the first '>'); inside a
        // value or text it reads them as characters.
        {"a mark before a keyword of the declaration",
         Nested("<?xml \xEF\xBB\xBFversion='><ACLEntry>'?>"), E_INVALIDARG},
        {"U+FFFE before a keyword", Nested("<?xml \xEF\xBF\xBE" "encoding='><ACLEntry>'?>"), E_INVALIDARG},
        {"U+FFFF before a keyword", Nested("<?xml \xEF\xBF\xBFstandalone='><ACLEntry>'?>"), E_INVALIDARG},
        {"a mark before a value", Nested("<?xml version=\xEF\xBB\xBF'><ACLEntry>'?>"), E_INVALIDARG},
        {"after the byte-order mark, the same declaration holds the markup in a value",
         "\xEF\xBB\xBF<?xml \xEF\xBB\xBFversion='><ACLEntry>" + Repeat("<c>", 10000) + "'?><ACLEntry/>", S_OK},
        {"read as UTF-8, a mark before a quoted value holding a '>'",
         "<?xml version=\"1.0\"?><ACLEntry><Entry type=\xEF\xBB\xBF\">" + attributes + "\"/></ACLEntry>", S_OK},
        {"read byte by byte, the mark starts an unquoted value (TinyXML stops at the quote)",
         "<ACLEntry><Entry type=\xEF\xBB\xBF\">" + attributes + "\"/></ACLEntry>", S_OK},
        {"a mark in a run of text", "<ACLEntry>a\xEF\xBB\xBF" "b</ACLEntry>", S_OK},
        {"marks in values and text, read as UTF-8",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ACLEntry><Entry a='\xEF\xBB\xBF' b=\"x\xEF\xBF\xBEy\xEF\xBF\xBF\">"
         "\xEF\xBB\xBFz\xEF\xBF\xBF</Entry></ACLEntry>",
         S_OK},
        {"marks between markup, read as UTF-8",
         "\xEF\xBB\xBF\xEF\xBB\xBF<?xml version='1.0'?>\xEF\xBF\xBE<ACLEntry \xEF\xBF\xBF>\xEF\xBB\xBF<Entry/>"
         "</ACLEntry \xEF\xBB\xBF>",
         S_OK},
        {"the byte-order mark at the start",
         "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ACLEntry>\xC3\xA9</ACLEntry>", S_OK},
        {"honest references, pretty-printed",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<ACLEntry>\n    <!-- R&D's ports -->\n"
         "    <Entry type=\"firewall\" status=\"on\">\n        <ExceptionList>\n"
         "            <Service name=\"R&amp;D &#65;&#x41;&#x4f;\" type='custom &#38;&quot;'>\n"
         "                <Port number=\"20000-20010\" protocol=\"TCP\" flag=\"0\" />\n"
         "            </Service>\n        </ExceptionList>\n    </Entry>\n    &#65;&amp;&#x3C;text\n"
         "</ACLEntry>\n",
         S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.hr, ScanAndCompare(c.doc));
    }
}

// TinyXML reads a document in the encoding its start or its first declaration
// settles, and so does the scan: a document that declares a single-byte
// encoding, or none at all, is read byte by byte, so its é (E9), è, à or ä
// before a quote or '<' is one character like any other, and the service's
// name keeps it as the server wrote it. One read as UTF-8 (after the
// byte-order mark, or a declaration naming no encoding or one whose name
// starts with UTF-8 or UTF8, in any case, however written) that holds such a
// byte is refused: TinyXML would read it with the quote or '<' behind it.
TEST(XmlDocumentLimits, EachPartIsReadInTheEncodingTinyXmlChooses)
{
    const std::string latin = "Caf\xE9 r\xE8gles \xE0 \xE4 \xF4";
    const std::string utf8 = "Caf\xC3\xA9 r\xC3\xA8gles \xE6\x97\xA5 \xF0\x9F\x98\x80";
    const struct {
        const char* what;
        std::string head; // before the root
        const std::string& name; // of the service, and the root's text
        HRESULT hr;
    } cases[] = {
        {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", latin, S_OK},
        {"windows-1252", "<?xml version='1.0' encoding='windows-1252'?>\r\n", latin, S_OK},
        {"latin1, unquoted", "<?xml version=1.0 encoding=LATIN1?>", latin, S_OK},
        {"UTF-16: any name but UTF-8's is read byte by byte", "<?xml version='1.0' encoding='UTF-16'?>", latin, S_OK},
        {"no declaration", "", latin, S_OK},
        {"a comment before the declaration", "<!-- \xE9 --><?xml version='1.0' encoding='ISO-8859-1'?>", latin, S_OK},
        {"the first declaration settles it", "<?xml encoding='ISO-8859-1'?><?xml encoding='UTF-8'?>", latin, S_OK},
        {"the last of its encodings", "<?xml encoding='UTF-8' encoding='ISO-8859-1'?>", latin, S_OK},
        {"UTF-8 written whole", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", utf8, S_OK},
        {"UTF-8 after the byte-order mark", "\xEF\xBB\xBF", utf8, S_OK},
        // Read as UTF-8, the same bytes are characters cut short.
        {"UTF-8 declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", latin, E_INVALIDARG},
        {"no encoding declared", "<?xml version=\"1.0\"?>", latin, E_INVALIDARG},
        {"utf8 in lower case", "<?xml version='1.0' encoding='utf8'?>", latin, E_INVALIDARG},
        {"a name that starts with UTF-8", "<?xml encoding='UTF-8, or so'?>", latin, E_INVALIDARG},
        {"UTF-8 by references", "<?xml version='1.0' encoding='&#85;&#x54;F-8'?>", latin, E_INVALIDARG},
        {"a reference to NUL first (TinyXML keeps nothing after it)", "<?xml encoding='&#0;ISO-8859-1'?>", latin,
         E_INVALIDARG},
        {"the byte-order mark before a declaration of ISO-8859-1",
         "\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?>", latin, E_INVALIDARG},
        {"the encoding behind a mark, where TinyXML reads no attribute", "<?xml \xEF\xBB\xBF" "encoding='ISO-8859-1'?>",
         latin, E_INVALIDARG},
        {"versionencoding is a version", "<?xml versionencoding='ISO-8859-1'?>", latin, E_INVALIDARG},
        {"the last of its encodings is UTF-8", "<?xml encoding='ISO-8859-1' encoding='UTF-8'?>", latin, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string doc = c.head + "<ACLEntry><Entry type=\"firewall\" status=\"on\"><ExceptionList><Service name=\"" +
                                c.name + "\" type=\"custom\"><Port number=\"22\" protocol=\"TCP\" flag=\"0\"/></Service>"
                                         "</ExceptionList></Entry>" + c.name + "</ACLEntry>";
        EXPECT_EQ(c.hr, ScanAndCompare(doc));
        CComputerACLEntry entry;
        EXPECT_EQ(c.hr, entry.Parse(doc));
        if (c.hr != S_OK || entry.Services.size() != 1) {
            EXPECT_TRUE(entry.Services.empty());
            continue;
        }
        EXPECT_EQ(c.name, entry.Services.begin()->second.Name);
        ACLRULELIST rules;
        EXPECT_EQ(1, entry.GetRuleList(&rules));
    }
    // A declaration inside the root settles nothing: read byte by byte.
    EXPECT_EQ(S_OK, ScanAndCompare("<ACLEntry><?xml encoding='UTF-8'?><Entry name='" + latin + "'/>" + latin +
                                   "</ACLEntry>"));
}

namespace {

// The pieces the generated documents are made of: every construct TinyXML
// reads in a way of its own (the three marks it skips as white space in UTF-8,
// declarations and the encodings they name, comments, CDATA, other markup,
// references, quotes, CR, NUL, characters cut short and whole ones, single
// bytes of Latin-1), with elements and attributes around them.
const std::string kPieces[] = {
    "\xEF\xBB\xBF", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "<?xml", "<?XmL ", "?>", "<!--", "-->", "<![CDATA[", "]]>",
    "<!", "<!DOCTYPE ", "<?", "&#", "&#x", "&amp;", "&lt;", "&quot;", "&", ";", "#5;", "x5;", "5", "a", "\"",
    "'", "\r", "\n", " ", "\t", std::string(1, '\0'), "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC3\xA9",
    "\xE6\x97\xA5", "<a", "<b", "<_", "<9", "<a>", "<b>", "</a>", "</b>", "</", ">", "/>", "/", "=", " x=",
    " y='v'", " z=\"w\"", "version", " version=\"1.0\"", "encoding", " encoding='UTF-8'", " encoding='x'",
    " encoding=\"ISO-8859-1\"", " encoding='windows-1252'", " encoding=utf8", "standalone", "='1'", "=\"", "='",
    "<", "\xE9", "\xE0", "\xF4", "\xE4 ", "\x80"};

// The encodings a generated declaration names: UTF-8 in its spellings, TinyXML
// reads as UTF-8 (a name that starts with it too, and none), the others byte
// by byte; written plainly, through references, or after a reference to NUL.
const char* const kEncodings[] = {"UTF-8",      "utf-8",        "UTF8",  "utf8mb4", "",          "ISO-8859-1",
                                  "windows-1252", "latin1",     "UTF-16", "&#85;TF-8", "&#0;UTF-8", "&#0;latin1",
                                  "U&amp;TF-8", "\xEF\xBB\xBFUTF-8"};

// Makes documents of markup shaped as TinyXML reads it (declarations with
// their keywords, elements with attributes, closing tags, comments, CDATA,
// other markup, text), whose white space, values and contents are drawn from
// the pieces above, so that every piece turns up in every place: a mark
// before a keyword inside a declaration, a '>' or a tag inside a value, a
// reference before the quote that closes it.
class CDocumentGenerator {
public:
    explicit CDocumentGenerator(uint32_t seed) : m_random(seed) {}

    std::string Next()
    {
        std::string doc;
        if (Pick(8) == 0) doc = "\xEF\xBB\xBF"; // read as UTF-8 throughout
        if (Pick(4) == 0) { // pieces alone, in any order
            for (size_t n = 1 + Pick(48); n--;) Piece(doc);
            return doc;
        }
        if (Pick(2)) doc += "<r>"; // text inside an element is read, where at the top level it ends the reading
        for (size_t n = 1 + Pick(12); n--;) Item(doc);
        return doc;
    }

private:
    size_t Pick(size_t n) { return m_random() % n; }
    void Piece(std::string& doc) { doc += kPieces[Pick(sizeof kPieces / sizeof kPieces[0])]; }
    void Pieces(std::string& doc)
    {
        for (size_t n = Pick(4); n--;) Piece(doc);
    }
    void Space(std::string& doc)
    {
        static const char* const kSpaces[] = {"", " ", "\r\n", "\xEF\xBB\xBF", "\xEF\xBF\xBE", "\xEF\xBF\xBF"};
        doc += kSpaces[Pick(sizeof kSpaces / sizeof kSpaces[0])];
    }
    void Attribute(std::string& doc, const char* name)
    {
        static const char* const kQuotes[] = {"\"", "'", ""};
        const char* quote = kQuotes[Pick(3)];
        Space(doc);
        doc += name;
        Space(doc);
        doc += '=';
        Space(doc);
        doc += quote;
        if (strcmp(name, "encoding") == 0 && Pick(2))
            doc += kEncodings[Pick(sizeof kEncodings / sizeof kEncodings[0])];
        else
            Pieces(doc);
        if (Pick(4)) doc += quote;
    }
    void Item(std::string& doc)
    {
        static const char* const kKeywords[] = {"version", "encoding", "standalone", "VERSION", "other"};
        static const char* const kNames[] = {"a", "b", "_", "\xC3\xA9"};
        switch (Pick(8)) {
        case 0:
            doc += Pick(2) ? "<?xml" : "<?XML";
            for (size_t n = Pick(4); n--;) Attribute(doc, kKeywords[Pick(5)]);
            Space(doc);
            doc += Pick(4) ? "?>" : ">";
            break;
        case 1:
            doc += '<';
            doc += kNames[Pick(4)];
            for (size_t n = Pick(3); n--;) Attribute(doc, Pick(2) ? "x" : "y");
            Space(doc);
            doc += Pick(3) ? ">" : "/>";
            break;
        case 2:
            doc += Pick(2) ? "</a>" : "</b>";
            break;
        case 3:
            doc += "<!--";
            Pieces(doc);
            if (Pick(4)) doc += "-->";
            break;
        case 4:
            doc += "<![CDATA[";
            Pieces(doc);
            if (Pick(4)) doc += "]]>";
            break;
        case 5:
            doc += Pick(2) ? "<!DOCTYPE " : "<?pi ";
            Pieces(doc);
            doc += '>';
            break;
        default: // text, white space or anything
            Pieces(doc);
            break;
        }
    }

    std::mt19937 m_random;
};

} // namespace

// A differential test of the scan against TinyXML itself: of a million
// documents made from the constructs TinyXML reads specially, none that the
// scan passes makes TinyXML nest an element deeper, or make more elements or
// objects, than the scan counted, or do more work than the scan charged. The
// seed is fixed, so a divergence found is found again; for a longer run by
// hand CV_XML_DOCUMENTS sets how many documents are made, CV_XML_SEED the seed.
TEST(XmlDocumentLimits, GeneratedDocumentsNeverHideMarkupFromTheScan)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    long documents = 100000; // the sanitizers' TinyXML is ten times slower
#else
    long documents = 1000000;
#endif
    if (const char* n = getenv("CV_XML_DOCUMENTS")) documents = atol(n);
    const char* seed = getenv("CV_XML_SEED");
    CDocumentGenerator generator(seed ? static_cast<uint32_t>(atol(seed)) : 55);
    long passed = 0, divergent = 0, undercharged = 0, latinPassed = 0;
    std::string first, firstUndercharged;
    for (long i = 0; i < documents; i++) {
        const std::string text = generator.Next();
        CXmlScanCount counted;
        CXmlBudget budget(SIZE_MAX / 2);
        if (FAILED(XmlCheckDocumentLimits(text, "generated", XML_DOCUMENT_MAX_BYTES, XML_DOCUMENT_MAX_DEPTH, &budget,
                                          &counted)))
            continue;
        passed++;
        TiXmlDocument doc;
        XmlParseText(doc, text);
        CTinyXmlWork made;
        made.Count(&doc);
        if (text.find("encoding") != std::string::npos && text.find_first_of("\xE0\xE4\xE9\xF4") != std::string::npos)
            latinPassed++; // a single-byte character in a document that names an encoding, passed
        if (made.LeastCharge(text.size()) > SIZE_MAX / 2 - budget.Left() && undercharged++ == 0)
            firstUndercharged = text;
        if (made.Within(counted)) continue;
        if (divergent++ == 0) first = text;
    }
    std::printf("%ld documents, %ld passed the scan (%ld naming an encoding and holding E0-F4 bytes), "
                "%ld charged below what TinyXML builds, %ld made more than it counted\n",
                documents, passed, latinPassed, undercharged, divergent);
    EXPECT_EQ(0, divergent) << "the first: " << ::testing::PrintToString(first);
    EXPECT_EQ(0, undercharged) << "the first: " << ::testing::PrintToString(firstUndercharged);
}
