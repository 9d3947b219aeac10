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
#include <random>
#include <string>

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
        {"at the end", "<ACLEntry/>&#", E_INVALIDARG},
        // Where TinyXML reads no reference, "&#" is no reference.
        {"a comment", "<ACLEntry><!-- ticket &#12 --><Entry/></ACLEntry>", S_OK},
        {"a comment before the root", "<?xml version=\"1.0\"?><!-- rev &#3 --><ACLEntry/>", S_OK},
        {"CDATA", "<ACLEntry><![CDATA[&# &#x <a>]]><Entry/></ACLEntry>", S_OK},
        {"a processing instruction", "<?pi &#12 ?><ACLEntry><?pi &#x?></ACLEntry>", S_OK},
        {"a DOCTYPE", "<!DOCTYPE ACLEntry [&#12]><ACLEntry/>", S_OK},
        {"an unquoted value", "<ACLEntry x=&#12 y=1/>", S_OK},
        // The byte-order mark and the two non-characters after it: TinyXML
        // skips them as white space only where it reads UTF-8, which it does
        // not in the declaration that settles it, so there it reads a mark
        // before "version" as something else up to the first '>'.
        {"a mark before a keyword of the declaration",
         Nested("<?xml \xEF\xBB\xBFversion='><ACLEntry>'?>"), E_INVALIDARG},
        {"U+FFFE before a keyword", Nested("<?xml \xEF\xBF\xBE" "encoding='><ACLEntry>'?>"), E_INVALIDARG},
        {"U+FFFF before a keyword", Nested("<?xml \xEF\xBF\xBFstandalone='><ACLEntry>'?>"), E_INVALIDARG},
        {"a mark before a value", Nested("<?xml version=\xEF\xBB\xBF'><ACLEntry>'?>"), E_INVALIDARG},
        {"a mark in a run of text", "<ACLEntry>a\xEF\xBB\xBF" "b</ACLEntry>", E_INVALIDARG},
        {"a second mark at the start", "\xEF\xBB\xBF\xEF\xBB\xBF<ACLEntry/>", E_INVALIDARG},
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

namespace {

// The pieces the generated documents are made of: every construct TinyXML
// reads in a way of its own (the three marks it skips as white space in UTF-8,
// declarations, comments, CDATA, other markup, references, quotes, CR, NUL,
// characters cut short and whole ones), with elements and attributes around them.
const std::string kPieces[] = {
    "\xEF\xBB\xBF", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "<?xml", "<?XmL ", "?>", "<!--", "-->", "<![CDATA[", "]]>",
    "<!", "<!DOCTYPE ", "<?", "&#", "&#x", "&amp;", "&lt;", "&quot;", "&", ";", "#5;", "x5;", "5", "a", "\"",
    "'", "\r", "\n", " ", "\t", std::string(1, '\0'), "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC3\xA9",
    "\xE6\x97\xA5", "<a", "<b", "<_", "<9", "<a>", "<b>", "</a>", "</b>", "</", ">", "/>", "/", "=", " x=",
    " y='v'", " z=\"w\"", "version", " version=\"1.0\"", "encoding", " encoding='UTF-8'", " encoding='x'",
    "standalone", "='1'", "=\"", "='", "<"};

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
        if (Pick(4) == 0) { // pieces alone, in any order
            for (size_t n = 1 + Pick(48); n--;) Piece(doc);
            return doc;
        }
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
// objects, than the scan counted. The seed is fixed, so a divergence found is
// found again.
TEST(XmlDocumentLimits, GeneratedDocumentsNeverHideMarkupFromTheScan)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int documents = 100000; // the sanitizers' TinyXML is ten times slower
#else
    const int documents = 1000000;
#endif
    CDocumentGenerator generator(55);
    int passed = 0, divergent = 0;
    std::string first;
    for (int i = 0; i < documents; i++) {
        const std::string text = generator.Next();
        CXmlScanCount counted;
        if (FAILED(XmlCheckDocumentLimits(text, "generated", XML_DOCUMENT_MAX_BYTES, XML_DOCUMENT_MAX_DEPTH, nullptr,
                                          &counted)))
            continue;
        passed++;
        TiXmlDocument doc;
        XmlParseText(doc, text);
        CTinyXmlWork made;
        made.Count(&doc);
        if (made.Within(counted)) continue;
        if (divergent++ == 0) first = text;
    }
    std::printf("%d documents, %d passed the scan, %d made more than it counted\n", documents, passed, divergent);
    EXPECT_EQ(0, divergent) << "the first: " << ::testing::PrintToString(first);
}
