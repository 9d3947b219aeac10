// The KSIP parser against received text: what it accepts, what it refuses
// with which result, and that it never reads past the text it is given (every
// case is parsed from a heap copy of exactly its length).
#include "SipParser.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "Result.h"

namespace {

using namespace std::string_literals;

// A valid request head around one header line.
std::string Request(const std::string& header)
{
    // The start line names INVITE with version 1.0, which every accepting case in the table
    // accepts, so a case built here can fail only through the header line it wraps. The blank line
    // after that header ends the head with no body.
    return "INVITE KESTA:10.0.0.7 KSIP/1.0\r\n" + header + "\r\n\r\n";
}

// The text is parsed from a heap buffer of exactly text.size() bytes, so any read past the end
// leaves the allocation, where ASan can catch it. Embedded NUL bytes are copied as they are,
// because the copy runs over the std::string range and does not stop at a terminator.
HRESULT ParseExact(const std::string& text, CSipMessage* m)
{
    // For the empty case one byte is still allocated, so copy.get() is a real allocation while the
    // length handed to Parse stays 0.
    std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
    std::copy(text.begin(), text.end(), copy.get());
    // Each call uses a fresh parser, so nothing carries over from one case to the next. Only the
    // message object may be shared by the caller.
    return CSipParser().Parse(copy.get(), text.size(), m);
}

// A table row holds a label printed on failure, the exact text, and the result Parse must return.
// The text is a std::string so that the rows built with the s suffix keep their NUL bytes.
struct ParseCase {
    const char* what;
    std::string text;
    HRESULT hr;
};

} // namespace

TEST(SipParser, AcceptsAndRefusesWithTheExactResult)
{
    // A missing head end, and an empty first value in Call-ID, Content-Type, Content-Length or To,
    // give E_INVALIDARG. An empty CSeq and any malformed start line or header give E_FAIL.
    // 4294967295 is 2^32 - 1 and passes as a status and as a Content-Length. 4294967496 would
    // become 200 if cut to 32 bits, so its E_FAIL shows the overflow is refused rather than
    // wrapped.
    const ParseCase cases[] = {
        // Head and body.
        {"no end of head", "INVITE KESTA:x KSIP/1.0\r\nCall-ID: a\r\n", E_INVALIDARG},
        {"empty text", "", E_INVALIDARG},
        {"head only", "KSIP/1.0 200 OK\r\n\r\n", S_OK},
        {"no start line", "\r\n\r\n", E_FAIL},
        {"no start line before a body", "\r\n\r\nINVITE KESTA:x KSIP/1.0\r\n\r\n", E_FAIL},
        // Responses.
        {"version and nothing after", "KSIP/1.0\r\n\r\n", E_FAIL},
        {"no blank after the version", "KSIP/1.0x200 OK\r\n\r\n", E_FAIL},
        {"no status code", "KSIP/1.0 OK\r\n\r\n", E_FAIL},
        {"nothing after the blank", "KSIP/1.0 \r\n\r\n", E_FAIL},
        {"status without reason", "KSIP/1.0 299\r\n\r\n", S_OK},
        {"largest 32-bit status", "KSIP/1.0 4294967295 X\r\n\r\n", S_OK},
        {"status of 2^32 + 200", "KSIP/1.0 4294967496 OK\r\n\r\n", E_FAIL},
        {"endless status digits", "KSIP/1.0 " + std::string(100, '9') + " OK\r\n\r\n", E_FAIL},
        {"longer minor version", "KSIP/1.05 200 OK\r\n\r\n", S_OK},
        // Request lines.
        {"method only", "INVITE\r\n\r\n", E_FAIL},
        {"ends after the URI", "INVITE KESTA:x\r\n\r\n", E_FAIL},
        {"empty version", "INVITE KESTA:x \r\n\r\n", E_FAIL},
        {"version of 3 characters", "INVITE KESTA:x KSI\r\n\r\n", E_FAIL},
        {"text after the minor digits", "INVITE KESTA:x KSIP/1.0x\r\n\r\n", E_FAIL},
        {"blank after the version", "INVITE KESTA:x KSIP/1.0 \r\n\r\n", E_FAIL},
        {"word after the version", "INVITE KESTA:x KSIP/1.0 more\r\n\r\n", E_FAIL},
        {"no major digits", "INVITE KESTA:x KSIP/.0\r\n\r\n", E_FAIL},
        {"no minor digits", "INVITE KESTA:x KSIP/1.\r\n\r\n", E_FAIL},
        {"no slash", "INVITE KESTA:x KSIP1.0\r\n\r\n", E_FAIL},
        {"lower-case protocol", "INVITE KESTA:x ksip/1.0\r\n\r\n", E_FAIL},
        {"major beyond 32 bits", "INVITE KESTA:x KSIP/4294967296.0\r\n\r\n", E_FAIL},
        {"other version numbers", "INVITE KESTA:x KSIP/2.10\r\n\r\n", S_OK},
        {"lower-case method", "invite KESTA:x KSIP/1.0\r\n\r\n", E_FAIL},
        {"unknown method", "OPTIONS KESTA:x KSIP/1.0\r\n\r\n", E_FAIL},
        {"NUL inside the method", "INVITE\0 KESTA:x KSIP/1.0\r\n\r\n"s, E_FAIL},
        {"NUL instead of the blank", "INVITE\0KESTA:x KSIP/1.0\r\n\r\n"s, E_FAIL},
        {"every method", "REFER KESTA:x KSIP/1.0\r\n\r\n", S_OK},
        {"leading blank", " INVITE KESTA:x KSIP/1.0\r\n\r\n", E_FAIL},
        // Header lines.
        {"unknown header", Request("X-Foo: 1"), E_FAIL},
        {"header name of another case", Request("call-id: a"), E_FAIL},
        {"blank before the colon", Request("Call-ID : a"), E_FAIL},
        {"no blank after the colon", Request("Call-ID:a"), E_FAIL},
        {"nothing after the colon", Request("Call-ID:"), E_FAIL},
        {"nothing after colon and blank", Request("Call-ID: "), E_FAIL},
        {"neither blank nor colon", Request("Call-ID"), E_FAIL},
        {"NUL inside a header name", Request("Call\0ID: a"s), E_FAIL},
        {"unnamed header", Request("??: kept"), S_OK},
        {"other known header", Request("User-Agent: a,b"), S_OK},
        {"empty Call-ID", Request("Call-ID: ,a"), E_INVALIDARG},
        {"empty Content-Type", Request("Content-Type: ,a"), E_INVALIDARG},
        {"empty Content-Length", Request("Content-Length: ,5"), E_INVALIDARG},
        {"Content-Length without digits", Request("Content-Length: five"), E_FAIL},
        {"Content-Length beyond 32 bits", Request("Content-Length: 4294967296"), E_FAIL},
        {"largest Content-Length", Request("Content-Length: 4294967295"), S_OK},
        {"Content-Length with text after", Request("Content-Length: 12abc"), S_OK},
        {"CSeq without digits", Request("CSeq: INVITE"), E_FAIL},
        {"empty CSeq", Request("CSeq: ,1"), E_FAIL},
        {"CSeq beyond 32 bits", Request("CSeq: 4294967297 "), E_FAIL},
        {"empty To", Request("To: ,<k:a>"), E_INVALIDARG},
        {"To without <", Request("To: 10.0.0.7"), E_FAIL},
        {"To of another scheme", Request("To: <sip:10.0.0.7>"), E_FAIL},
        {"To cut after <k", Request("To: <k"), E_FAIL},
        {"To without >", Request("From: <k:10.0.0.7"), E_FAIL},
        {"To whose last < is no <k:", Request("To: <k:a<b>"), E_FAIL},
        {"Via without parameters", Request("Via: KSIP/1.0"), S_OK},
        {"Authorization too short", Request("Authorization: r20"), E_FAIL},
        {"Authorization of another scheme", Request("Authorization: Basic abc"), E_FAIL},
        {"Authorization without value", Request("Authorization: r202"), E_INVALIDARG},
        {"WWW-Authenticate without value", Request("WWW-Authenticate: r202 "), E_INVALIDARG},
        {"WWW-Authenticate of another scheme", Request("WWW-Authenticate: r2020"), E_INVALIDARG},
    };
    // A fresh message for each row, so the stale-headers check sees only what this one parse left
    // behind, even when it stopped partway.
    for (const ParseCase& c : cases) {
        CSipMessage m;
        EXPECT_EQ(c.hr, ParseExact(c.text, &m)) << c.what;
        EXPECT_FALSE(m.HeadersStale()) << c.what;
    }
}

TEST(SipParser, NullArguments)
{
    const char text[] = "KSIP/1.0 200 OK\r\n\r\n";
    // sizeof text - 1 leaves out the terminating NUL. A null message gives E_POINTER, while null
    // text with a nonzero length gives E_INVALIDARG.
    EXPECT_EQ(E_POINTER, CSipParser().Parse(text, sizeof text - 1, nullptr));
    CSipMessage m;
    EXPECT_EQ(E_INVALIDARG, CSipParser().Parse(nullptr, 10, &m));
}

TEST(SipParser, FieldsReadFromTheHead)
{
    CSipMessage m;
    ASSERT_EQ(S_OK, ParseExact("INVITE KESTA:10.0.0.7 KSIP/2.10\r\n"
                               "To: Bob <k:10.0.0.7>\r\n"
                               "From: <k:10.0.0.5>\r\n"
                               "Via: KSIP/1.0;x=1;r201=BR;y\r\n"
                               "CSeq: 12 INVITE\r\n"
                               "Content-Length: 3\r\n"
                               "Content-Type: text/x\r\n"
                               "Authorization: r202 tok more\r\n"
                               "User-Agent: a,,b,\r\n"
                               "??: 1\r\n"
                               "\r\n"
                               "xyz",
                               &m));
    EXPECT_EQ(SIP_KIND_REQUEST, m.GetKind());
    EXPECT_EQ(eSipInvite, m.GetMethod());
    EXPECT_EQ("KESTA:10.0.0.7", m.GetRequestUri());
    // "2.10" is read as two separate integers, major 2 and minor 10, not as a decimal.
    EXPECT_EQ(2u, m.GetVersionMajor());
    EXPECT_EQ(10u, m.GetVersionMinor());
    EXPECT_EQ("10.0.0.7", m.GetToId());
    EXPECT_EQ("Bob", m.GetToDisplay());
    EXPECT_EQ("10.0.0.5", m.GetFromId());
    EXPECT_EQ("", m.GetFromDisplay());
    EXPECT_EQ("BR", m.GetViaBranch());
    EXPECT_EQ(12u, m.GetCSeq());
    // From "12 INVITE" only the number is stored; the method word after it leaves the CSeq method
    // empty.
    EXPECT_EQ("", m.GetCSeqMethod());
    EXPECT_EQ(3u, m.GetContentLength());
    EXPECT_EQ("text/x", m.GetContentType());
    EXPECT_TRUE(m.HasAuthorization());
    EXPECT_EQ("tok", m.GetAuthorization());
    EXPECT_FALSE(m.HasWWWAuthenticate());
    // The body is the three bytes after the blank line, matching Content-Length: 3.
    EXPECT_EQ(std::vector<BYTE>({'x', 'y', 'z'}), m.GetBody());

    const std::vector<CSipHeader>& h = m.GetHeaders();
    ASSERT_EQ(9u, h.size());
    EXPECT_EQ(eHdrUserAgent, h[7].id);
    // "a,,b," is split at every comma, so the empty values between and after the commas are kept,
    // giving four values.
    EXPECT_EQ(std::vector<std::string>({"a", "", "b", ""}), h[7].values);
    EXPECT_EQ(eHdrUnnamed13, h[8].id);
}

TEST(SipParser, ResponseLineAndPartyForms)
{
    CSipMessage m;
    ASSERT_EQ(S_OK, ParseExact("KSIP/1.0 486 Rather Busy Today\r\nTo: \"Bob\" x <y> <k:a>\r\n\r\n", &m));
    EXPECT_EQ(SIP_KIND_RESPONSE, m.GetKind());
    EXPECT_EQ(486u, m.GetStatusCode());
    EXPECT_EQ("Rather Busy Today", m.GetReason());
    // The last "<" opens the identity.
    EXPECT_EQ("a", m.GetToId());
    // The display name keeps its quotes and the earlier "<y>", and it drops the blank before the
    // last "<".
    EXPECT_EQ("\"Bob\" x <y>", m.GetToDisplay());

    // The same message is parsed again. The empty reason shows that the second parse does not keep
    // the first one's reason.
    ASSERT_EQ(S_OK, ParseExact("KSIP/1.0 401\r\nWWW-Authenticate: r202 challenge\r\n\r\n", &m));
    EXPECT_EQ("", m.GetReason());
    EXPECT_TRUE(m.HasWWWAuthenticate());
    EXPECT_EQ("challenge", m.GetWWWAuthenticate());
    EXPECT_FALSE(m.HasAuthorization());
}

TEST(SipParser, FoldsBlanksAndRepeatedHeaders)
{
    CSipMessage m;
    // A line that begins with blanks continues the one before; blanks and tabs
    // collapse to one blank, in the start line too.
    ASSERT_EQ(S_OK, ParseExact("INVITE \t KESTA:10.0.0.7\t\tKSIP/1.0\r\n"
                               "Call-ID: abc\r\n"
                               "  def\r\n"
                               "From: \t<k:10.0.0.5>\r\n"
                               "\t\r\n"
                               "\r\n",
                               &m));
    EXPECT_EQ("KESTA:10.0.0.7", m.GetRequestUri());
    EXPECT_EQ("abc def", m.GetCallId());
    // The line holding only a tab is a fold of the From line, not the blank line that ends the
    // head.
    EXPECT_EQ("10.0.0.5", m.GetFromId());

    // Every repeated header is read again: the last one sets the field, and all
    // stay in the header list.
    ASSERT_EQ(S_OK, ParseExact(Request("Call-ID: first\r\nCSeq: 1 \r\nCall-ID: second\r\nCSeq: 2 "), &m));
    EXPECT_EQ("second", m.GetCallId());
    EXPECT_EQ(2u, m.GetCSeq());
    EXPECT_EQ(4u, m.GetHeaders().size());
    // The last valid header wins only while every header is valid.
    EXPECT_EQ(E_INVALIDARG, ParseExact(Request("Call-ID: first\r\nCall-ID: ,x"), &m));
}

TEST(SipParser, HeadOf64KiBOfBlanksAndFolds)
{
    // Runs of blanks, tabs and folded lines between every token: one pass over
    // the head, whatever its shape.
    std::string filler;
    while (filler.size() < 64 * 1024) filler += " \t \r\n \t\r\n\t  ";
    // Every line break in the filler is followed by a blank or a tab, so each one is a fold. The
    // head therefore ends only at the explicit "\r\n\r\n" before "body".
    const std::string text = "INVITE" + filler + "KESTA:10.0.0.7" + filler + "KSIP/1.0\r\nCall-ID:" + filler + "a" +
                             filler + "b\r\n\r\nbody";
    ASSERT_GT(text.size(), 3u * 64 * 1024);
    CSipMessage m;
    ASSERT_EQ(S_OK, ParseExact(text, &m));
    EXPECT_EQ("KESTA:10.0.0.7", m.GetRequestUri());
    // All the filler between "a" and "b", folds included, collapses to a single blank.
    EXPECT_EQ("a b", m.GetCallId());
    EXPECT_EQ(std::vector<BYTE>({'b', 'o', 'd', 'y'}), m.GetBody());

    // Nothing but blanks and folds in front of the head end.
    EXPECT_EQ(E_FAIL, ParseExact(filler + "\r\n\r\n", &m));
    // And a 64 KiB head of lone line ends: no head end at all.
    std::string breaks;
    while (breaks.size() < 64 * 1024) breaks += "\r \n\r\t";
    // Each piece holds CR and LF only apart, never as "\r\n\r\n", so there is no head end and the
    // result is E_INVALIDARG as in "no end of head".
    EXPECT_EQ(E_INVALIDARG, ParseExact(breaks, &m));
}

TEST(SipParser, ManyValuesAndParameters)
{
    // Long lists of values and Via parameters are read in one pass.
    std::string values;
    // Every value is followed by a comma, so the list ends in one empty value: 20000 + 1 = 20001
    // values.
    for (int i = 0; i < 20000; i++) values += "v,";
    std::string via = "KSIP/1.0";
    for (int i = 0; i < 20000; i++) via += ";p=1";
    // The branch parameter comes after 20000 others, so it is read only if the whole parameter
    // list is walked.
    via += ";r201=last";
    CSipMessage m;
    ASSERT_EQ(S_OK, ParseExact(Request("User-Agent: " + values + "\r\nVia: " + via), &m));
    // Only two headers are listed, User-Agent and Via, because Request adds no headers of its own.
    ASSERT_EQ(2u, m.GetHeaders().size());
    EXPECT_EQ(20001u, m.GetHeaders()[0].values.size());
    EXPECT_EQ("last", m.GetViaBranch());
}
