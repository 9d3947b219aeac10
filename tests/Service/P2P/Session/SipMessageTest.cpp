// KSIP messages written byte for byte against texts written by hand from the
// wire rules, and read back to the same fields on both roads: in band (Flatten)
// and relayed (FlattenToString and one NUL).
#include "SipMessage.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "MimeParser.h"
#include "Result.h"
#include "SipParser.h"

namespace {

// The Via branch written in every golden text. The refusal and acceptance tests parse the INVITE
// golden text and then build responses that copy its branch, so they match k606 and k200
// unchanged. Tests that build a request get a fresh random branch instead, and WithBranch
// substitutes it.
const char* kBranch = "{6B1C0E4D-0A55-4F3E-9C21-7D8E9FA0B1C2}";
// Set on the built INVITE. Its braced text must equal the Call-ID line of kInviteHead, k606 and
// k200, because the parsed message's GetCallId is compared with the built one.
const GUID kCallId = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

// std::string literals keep the body's closing NUL.
using namespace std::string_literals;

// The direct-connect request from 10.0.0.5 to 10.0.0.7: head 262 bytes, body 124.
const std::string kInviteHead =
    "INVITE KESTA:10.0.0.7 KSIP/1.0\r\n"
    "To: <k:10.0.0.7>\r\n"
    "From: <k:10.0.0.5>\r\n"
    "Via: KSIP/1.0;r201={6B1C0E4D-0A55-4F3E-9C21-7D8E9FA0B1C2}\r\n"
    "CSeq: 0 \r\n"
    "Call-ID: {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\r\n"
    "Max-Forwards: 0\r\n"
    "Content-Type: application/k-r131\r\n"
    "Content-Length: 124\r\n"
    "\r\n";
// The _s suffix makes the final \0 part of the string, so size() is 124 and that NUL is counted in
// the "Content-Length: 124" of the head.
const std::string kInviteBody =
    "r106: r302 r303\r\n"
    "r107: 67305985\r\n"
    "r108: r405\r\n"
    "r109: r405\r\n"
    "r125: {A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}\r\n"
    "r101: 7\r\n"
    "r127: 1\r\n"
    "\r\n\0"s;

// Its refusal: To and From swapped, CSeq "1 ", the 21-byte error body.
const std::string k606 =
    "KSIP/1.0 606 Unacceptable\r\n"
    "To: <k:10.0.0.5>\r\n"
    "From: <k:10.0.0.7>\r\n"
    "Via: KSIP/1.0;r201={6B1C0E4D-0A55-4F3E-9C21-7D8E9FA0B1C2}\r\n"
    "CSeq: 1 \r\n"
    "Call-ID: {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\r\n"
    "Max-Forwards: 0\r\n"
    "Content-Type: application/k-r141\r\n"
    "Content-Length: 21\r\n"
    "\r\n"
    "r101: 7\r\n"
    "r127: 1\r\n"
    "\r\n\0"s;

// Its acceptance with listening endpoints: two external, two internal on one
// port, one IPv6; the r118-r122 lines reversed.
const std::string k200 =
    "KSIP/1.0 200 OK\r\n"
    "To: <k:10.0.0.5>\r\n"
    "From: <k:10.0.0.7>\r\n"
    "Via: KSIP/1.0;r201={6B1C0E4D-0A55-4F3E-9C21-7D8E9FA0B1C2}\r\n"
    "CSeq: 1 \r\n"
    "Call-ID: {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\r\n"
    "Max-Forwards: 0\r\n"
    "Content-Type: application/k-r132\r\n"
    "Content-Length: 241\r\n"
    "\r\n"
    "r114: r302\r\n"
    "r115: true\r\n"
    "r108: r402\r\n"
    "r109: r401\r\n"
    "r125: {A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}\r\n"
    "811r: 6.311.0.302 5.311.0.302\r\n"
    "911r: 10004 00004\r\n"
    "121r: 01.2.861.291 01.1.861.291\r\n"
    "221r: 0005\r\n"
    "r123: 2001:db8::5\r\n"
    "r124: 6000\r\n"
    "r101: 7\r\n"
    "r127: 1\r\n"
    "\r\n\0"s;

// Connecting endpoints in an ACK whose Call-ID is all zero, with a range end.
const std::string kAck133 =
    "ACK KESTA:10.0.0.7 KSIP/1.0\r\n"
    "To: <k:10.0.0.7>\r\n"
    "From: <k:10.0.0.5>\r\n"
    "Via: KSIP/1.0;r201={6B1C0E4D-0A55-4F3E-9C21-7D8E9FA0B1C2}\r\n"
    "CSeq: 0 \r\n"
    "Call-ID: {00000000-0000-0000-0000-000000000000}\r\n"
    "Max-Forwards: 0\r\n"
    "Content-Type: application/k-r133\r\n"
    "Content-Length: 86\r\n"
    "\r\n"
    "611r: 00004:02.001.15.891\r\n"
    "711r: 0005:01.1.861.291\r\n"
    "021r: 01004\r\n"
    "r101: 7\r\n"
    "r127: 1\r\n"
    "\r\n\0"s;

// The golden text with the Via branch of a message built here (a random GUID).
std::string WithBranch(std::string text, const std::string& branch)
{
    // The golden text holds kBranch at most once, in its Via line. A text without it comes back
    // unchanged.
    const size_t at = text.find(kBranch);
    // strlen(kBranch) is 38, the same length that the INVITE test asserts for a generated branch,
    // so the substitution does not change the text's length.
    if (at != std::string::npos) text.replace(at, std::strlen(kBranch), branch);
    return text;
}

// A body made of name-and-value lines, with its NUL, as SetBody takes it.
std::string Body(std::initializer_list<std::pair<const char*, const char*>> lines)
{
    CMimeParser mime;
    // Each line must be accepted, which AddHeaderA reports with a positive result.
    for (const auto& [name, value] : lines) EXPECT_GT(mime.AddHeaderA(name, value), 0);
    std::unique_ptr<char[]> text;
    size_t length = 0;
    // Serialize is expected to return the number of lines it wrote, for example 7 for the INVITE
    // body.
    EXPECT_EQ(static_cast<int>(lines.size()), mime.Serialize(&text, &length));
    // length excludes the terminator, so copying length + 1 bytes keeps the NUL as the body's last
    // byte. For the INVITE that gives 123 characters plus the NUL, the 124 that kInviteBody holds.
    return std::string(text.get(), length + 1);
}

HRESULT SetBody(CSipMessage& m, const char* type, const std::string& body)
{
    // The whole string, NUL included, is passed as the body length, so Content-Length counts the
    // terminator.
    return m.SetBody(type, static_cast<DWORD>(body.size()), body.data());
}

std::string Flat(CSipMessage& m)
{
    std::vector<BYTE> bytes;
    EXPECT_EQ(S_OK, m.Flatten(&bytes));
    // The bytes are copied by range rather than as a C string, so the body's trailing NUL survives
    // and can be compared with the golden text.
    return std::string(bytes.begin(), bytes.end());
}

std::string Relayed(CSipMessage& m)
{
    std::string text;
    EXPECT_EQ(S_OK, m.FlattenToString(&text));
    // The relayed text comes back without the body's closing NUL. Appending one makes it
    // byte-equal to the golden text, which ends in \0.
    return text + '\0';
}

std::string Reason(const CSipMessage& m)
{
    // A parsed response keeps the reason from its status line, while a built one has an empty
    // reason.
    if (!m.GetReason().empty()) return m.GetReason();
    // Falling back to the table text for the status code lets the two compare equal, for example
    // 606 gives "Unacceptable" on both sides. A code with no text yields "".
    const char* r = SipReasonText(m.GetStatusCode());
    return r ? r : "";
}

void ExpectSameFields(const CSipMessage& built, const CSipMessage& parsed)
{
    EXPECT_EQ(built.GetKind(), parsed.GetKind());
    if (built.GetKind() == SIP_KIND_REQUEST) {
        EXPECT_EQ(built.GetMethod(), parsed.GetMethod());
        EXPECT_EQ("KESTA:" + built.GetToId(), parsed.GetRequestUri());
    } else {
        EXPECT_EQ(built.GetStatusCode(), parsed.GetStatusCode());
        EXPECT_EQ(Reason(built), Reason(parsed));
    }
    EXPECT_EQ(1u, parsed.GetVersionMajor());
    EXPECT_EQ(0u, parsed.GetVersionMinor());
    EXPECT_EQ(built.GetToId(), parsed.GetToId());
    EXPECT_EQ(built.GetFromId(), parsed.GetFromId());
    // Display names are expected empty after parsing because the writer leaves them out, even when
    // the built message has them.
    EXPECT_EQ("", parsed.GetToDisplay());
    EXPECT_EQ("", parsed.GetFromDisplay());
    EXPECT_EQ(built.GetViaBranch(), parsed.GetViaBranch());
    EXPECT_EQ(built.GetCSeq(), parsed.GetCSeq());
    EXPECT_EQ(built.GetCallId(), parsed.GetCallId());
    EXPECT_EQ(built.GetMaxForwards(), parsed.GetMaxForwards());
    EXPECT_EQ(built.GetContentType(), parsed.GetContentType());
    EXPECT_EQ(built.GetContentLength(), parsed.GetContentLength());
    EXPECT_EQ(built.GetBody(), parsed.GetBody());
    // A freshly parsed message must report its headers as current. Clear, by contrast, leaves them
    // stale.
    EXPECT_FALSE(parsed.HeadersStale());
}

// Writes the built message on both roads, compares each with the golden text,
// parses each back and compares the fields; the parsed message writes the same
// text again from the header list it received.
void ExpectBothRoads(CSipMessage& built, const std::string& golden)
{
    const std::string flat = Flat(built);
    const std::string relayed = Relayed(built);
    EXPECT_EQ(golden, flat);
    EXPECT_EQ(golden, relayed);
    // Each road's text is parsed on its own, so both the in-band and the relayed forms must carry
    // every field.
    for (const std::string* text : {&flat, &relayed}) {
        CSipMessage parsed;
        // ASSERT_EQ inside this void helper returns from the helper only. The test goes on and
        // reports the failure.
        ASSERT_EQ(S_OK, CSipParser().Parse(text->data(), text->size(), &parsed));
        ExpectSameFields(built, parsed);
        EXPECT_EQ(golden, Flat(parsed));
    }
}

std::unique_ptr<CSipMessage> ParseGolden(const std::string& text)
{
    auto m = std::make_unique<CSipMessage>();
    // EXPECT rather than ASSERT, so a parse failure is reported but the test still receives the
    // message object.
    EXPECT_EQ(S_OK, CSipParser().Parse(text.data(), text.size(), m.get()));
    return m;
}

} // namespace

TEST(SipMessage, InviteWithDirectConnectRequestMatchesTheWireRules)
{
    // These checks guard the hand-written texts themselves before anything is compared against
    // them.
    ASSERT_EQ(262u, kInviteHead.size());
    ASSERT_EQ(124u, kInviteBody.size());

    // The arguments are the To id, To display, From id and From display, in that order. Empty
    // display names keep the head at the asserted 262 bytes.
    std::unique_ptr<CSipMessage> invite = CSipMessage::NewRequest(eSipInvite, "10.0.0.7", "", "10.0.0.5", "");
    ASSERT_TRUE(invite);
    invite->SetCallId(kCallId);
    const std::string body = Body({{"r106:", "r302 r303"},
                                   {"r107:", "67305985"},
                                   {"r108:", "r405"},
                                   {"r109:", "r405"},
                                   {"r125:", "{A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}"},
                                   {"r101:", "7"},
                                   {"r127:", "1"}});
    ASSERT_EQ(S_OK, SetBody(*invite, "application/k-r131", body));

    const std::string& branch = invite->GetViaBranch();
    // A generated branch is braced and 38 characters long, the length of kBranch, so WithBranch
    // keeps the golden size.
    ASSERT_EQ(38u, branch.size());
    EXPECT_EQ('{', branch.front());
    EXPECT_EQ('}', branch.back());
    ExpectBothRoads(*invite, WithBranch(kInviteHead + kInviteBody, branch));

    std::string head;
    // GetHeadText yields the head only, up to and including the blank line, which is why its size
    // equals kInviteHead's 262 and not 386.
    ASSERT_EQ(S_OK, invite->GetHeadText(&head));
    EXPECT_EQ(262u, head.size());
}

TEST(SipMessage, RefusalOfTheInviteSwapsThePartiesAndCountsCSeqOn)
{
    std::unique_ptr<CSipMessage> invite = ParseGolden(kInviteHead + kInviteBody);
    std::unique_ptr<CSipMessage> refusal = CSipMessage::NewResponse(606, *invite);
    ASSERT_TRUE(refusal);
    // The response's CSeq is the request's plus one: the INVITE's "CSeq: 0 " becomes 1, written as
    // "CSeq: 1 ".
    EXPECT_EQ(1u, refusal->GetCSeq());
    ASSERT_EQ(S_OK, SetBody(*refusal, "application/k-r141", Body({{"r101:", "7"}, {"r127:", "1"}})));
    // The 21 bytes are "r101: 7\r\n" (9), "r127: 1\r\n" (9), the closing "\r\n" (2) and the NUL
    // (1).
    EXPECT_EQ(21u, refusal->GetBody().size());
    // No WithBranch is needed here, because the response copied kBranch from the parsed invite.
    ExpectBothRoads(*refusal, k606);
}

TEST(SipMessage, AcceptanceCarriesReversedEndpointLines)
{
    std::unique_ptr<CSipMessage> invite = ParseGolden(kInviteHead + kInviteBody);
    std::unique_ptr<CSipMessage> ok = CSipMessage::NewResponse(200, *invite);
    ASSERT_TRUE(ok);
    const std::string body = Body({{"r114:", "r302"},
                                   {"r115:", "true"},
                                   {"r108:", "r402"},
                                   {"r109:", "r401"},
                                   {"r125:", "{A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}"},
                                   {"811r:", "6.311.0.302 5.311.0.302"},
                                   {"911r:", "10004 00004"},
                                   {"121r:", "01.2.861.291 01.1.861.291"},
                                   {"221r:", "0005"},
                                   {"r123:", "2001:db8::5"},
                                   {"r124:", "6000"},
                                   {"r101:", "7"},
                                   {"r127:", "1"}});
    ASSERT_EQ(S_OK, SetBody(*ok, "application/k-r132", body));
    ExpectBothRoads(*ok, k200);

    // The body reads back line by line from the received bytes.
    std::unique_ptr<CSipMessage> parsed = ParseGolden(k200);
    const std::vector<BYTE>& b = parsed->GetBody();
    // The received body keeps its final NUL, which is what allows the raw bytes to be handed to
    // LoadA as a C string.
    ASSERT_EQ(0, b.back());
    CMimeParser mime;
    // All 13 body lines come back, one for each line Body was given.
    EXPECT_EQ(13, mime.LoadA(reinterpret_cast<const char*>(b.data())));
    EXPECT_EQ("true", mime.GetValue("r115:"));
    // No line in this body is named "r118:", and a missing name reads as an empty string.
    EXPECT_EQ("", mime.GetValue("r118:"));
    EXPECT_EQ("6.311.0.302 5.311.0.302", mime.GetValue("811r:"));
    EXPECT_EQ("10004 00004", mime.GetValue("911r:"));
    EXPECT_EQ("01.2.861.291 01.1.861.291", mime.GetValue("121r:"));
    EXPECT_EQ("0005", mime.GetValue("221r:"));
    EXPECT_EQ("2001:db8::5", mime.GetValue("r123:"));
    EXPECT_EQ("6000", mime.GetValue("r124:"));
}

TEST(SipMessage, AckWithConnectingEndpointsAndAZeroCallId)
{
    std::unique_ptr<CSipMessage> ack = CSipMessage::NewRequest(eSipAck, "10.0.0.7", "", "10.0.0.5", "");
    ASSERT_TRUE(ack);
    // GUID_NULL is still written as a Call-ID rather than left out. The parse below reads it back
    // as the braced all-zero text.
    ack->SetCallId(GUID_NULL);
    ASSERT_EQ(S_OK, SetBody(*ack, "application/k-r133",
                            Body({{"611r:", "00004:02.001.15.891"},
                                  {"711r:", "0005:01.1.861.291"},
                                  {"021r:", "01004"},
                                  {"r101:", "7"},
                                  {"r127:", "1"}})));
    // The golden ACK text gets this ACK's own random branch.
    ExpectBothRoads(*ack, WithBranch(kAck133, ack->GetViaBranch()));

    std::unique_ptr<CSipMessage> parsed = ParseGolden(kAck133);
    EXPECT_EQ(eSipAck, parsed->GetMethod());
    EXPECT_EQ("{00000000-0000-0000-0000-000000000000}", parsed->GetCallId());
    CMimeParser mime;
    // Five body lines were written, so five are loaded back.
    EXPECT_EQ(5, mime.LoadA(reinterpret_cast<const char*>(parsed->GetBody().data())));
    EXPECT_EQ("01004", mime.GetValue("021r:"));
}

TEST(SipMessage, NewRequestAndResponseFields)
{
    std::unique_ptr<CSipMessage> a = CSipMessage::NewRequest(eSipInvite, "10.0.0.7", "Bob", "10.0.0.5", "Ann");
    std::unique_ptr<CSipMessage> b = CSipMessage::NewRequest(eSipInvite, "10.0.0.7", "", "10.0.0.5", "");
    ASSERT_TRUE(a && b);
    // Each new request draws its own branch, so two requests built with the same arguments still
    // differ.
    EXPECT_NE(a->GetViaBranch(), b->GetViaBranch());
    // Until SetCallId is called a request has no Call-ID text. The response below is built after
    // setting it, so it inherits it.
    EXPECT_EQ("", a->GetCallId());
    EXPECT_EQ(0u, a->GetCSeq());
    // With no body, the content type reads "null" and the body is empty. The head then carries
    // "Content-Type: null" and "Content-Length: 0".
    EXPECT_EQ("null", a->GetContentType());
    EXPECT_TRUE(a->GetBody().empty());
    a->SetCallId(kCallId);

    // NewResponse swaps the parties along with their display names, keeps the Call-ID and branch,
    // and adds one to CSeq.
    std::unique_ptr<CSipMessage> r = CSipMessage::NewResponse(486, *a);
    ASSERT_TRUE(r);
    EXPECT_EQ(SIP_KIND_RESPONSE, r->GetKind());
    EXPECT_EQ("10.0.0.5", r->GetToId());
    EXPECT_EQ("Ann", r->GetToDisplay());
    EXPECT_EQ("10.0.0.7", r->GetFromId());
    EXPECT_EQ("Bob", r->GetFromDisplay());
    EXPECT_EQ(1u, r->GetCSeq());
    EXPECT_EQ(a->GetCallId(), r->GetCallId());
    EXPECT_EQ(a->GetViaBranch(), r->GetViaBranch());
    // A built response stores no reason. The written status line takes its text from the status
    // code, giving "Busy" for 486.
    EXPECT_EQ("", r->GetReason());

    // Display names are never written.
    std::string head;
    ASSERT_EQ(S_OK, a->GetHeadText(&head));
    EXPECT_EQ(std::string::npos, head.find("Bob"));
    ASSERT_EQ(S_OK, r->GetHeadText(&head));
    // A find result of 0 means the head begins with exactly this status line and these party
    // lines.
    EXPECT_EQ(0u, head.find("KSIP/1.0 486 Busy\r\nTo: <k:10.0.0.5>\r\nFrom: <k:10.0.0.7>\r\n"));
    EXPECT_NE(std::string::npos, head.find("\r\nContent-Type: null\r\nContent-Length: 0\r\n\r\n"));
}

TEST(SipMessage, StartLinesThatCannotBeWritten)
{
    std::unique_ptr<CSipMessage> request = CSipMessage::NewRequest(eSipInvite, "10.0.0.7", "", "10.0.0.5", "");
    std::unique_ptr<CSipMessage> r299 = CSipMessage::NewResponse(299, *request);
    // Neither status 299 nor method value 6 produces a written start line, and each of the three
    // writers below reports E_FAIL.
    std::unique_ptr<CSipMessage> bad = CSipMessage::NewRequest(6, "10.0.0.7", "", "10.0.0.5", "");
    for (CSipMessage* m : {r299.get(), bad.get()}) {
        std::string head;
        std::vector<BYTE> bytes;
        EXPECT_EQ(E_FAIL, m->GetHeadText(&head));
        EXPECT_EQ(E_FAIL, m->Flatten(&bytes));
        EXPECT_EQ(E_FAIL, m->FlattenToString(&head));
    }
}

TEST(SipMessage, BodiesAndTheirTerminatingNul)
{
    std::unique_ptr<CSipMessage> m = CSipMessage::NewRequest(eSipInfo, "10.0.0.7", "", "10.0.0.5", "");
    std::string head;
    // "abcd\0"s has size 5, so the four letters and their NUL make up the body.
    ASSERT_EQ(S_OK, SetBody(*m, "text/x", "abcd\0"s));
    ASSERT_EQ(S_OK, m->GetHeadText(&head));
    std::vector<BYTE> bytes;
    ASSERT_EQ(S_OK, m->Flatten(&bytes));
    // Flatten writes the head followed by the 5 body bytes, the last of which is the NUL.
    ASSERT_EQ(head.size() + 5, bytes.size());
    EXPECT_EQ(0, bytes.back());
    EXPECT_NE(std::string::npos, head.find("Content-Length: 5\r\n"));

    // A body that is not NUL-terminated is refused, after Content-Type and
    // Content-Length were set and the old body freed.
    EXPECT_EQ(E_INVALIDARG, m->SetBody("text/y", 3, "abc"));
    // The refusal comes after the type and length were already stored, so both reflect the
    // rejected call.
    EXPECT_EQ("text/y", m->GetContentType());
    EXPECT_EQ(3u, m->GetContentLength());
    // The old "abcd\0" body is gone and no new body was stored.
    EXPECT_TRUE(m->GetBody().empty());

    // No bytes, or size 0: no body.
    EXPECT_EQ(S_OK, m->SetBody("text/z", 0, "x"));
    EXPECT_TRUE(m->GetBody().empty());
    // A null type is stored as "null", and null bytes leave the body empty.
    EXPECT_EQ(S_OK, m->SetBody(nullptr, 4, nullptr));
    EXPECT_EQ("null", m->GetContentType());
    EXPECT_TRUE(m->GetBody().empty());

    // A received body without a final NUL: Flatten fills the buffer and reports
    // it; the relayed road stops at the body's end.
    const std::string received = "KSIP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nabcd";
    CSipMessage parsed;
    ASSERT_EQ(S_OK, CSipParser().Parse(received.data(), received.size(), &parsed));
    // Flatten still fills bytes with the whole message and reports E_UNEXPECTED. The next line
    // checks that nothing was cut off.
    EXPECT_EQ(E_UNEXPECTED, parsed.Flatten(&bytes));
    EXPECT_EQ(received, std::string(bytes.begin(), bytes.end()));
    std::string relayed;
    // FlattenToString succeeds here and ends at the body's last byte, since that body has no NUL
    // to stop at.
    EXPECT_EQ(S_OK, parsed.FlattenToString(&relayed));
    EXPECT_EQ(received, relayed);

    // The relayed road stops at the first NUL of the body.
    const std::string inner = "KSIP/1.0 200 OK\r\n\r\nab\0cd\0"s;
    ASSERT_EQ(S_OK, CSipParser().Parse(inner.data(), inner.size(), &parsed));
    ASSERT_EQ(S_OK, parsed.FlattenToString(&relayed));
    // The body "ab\0cd\0" is cut at its first NUL, so "cd" and the final NUL are not relayed.
    EXPECT_EQ("KSIP/1.0 200 OK\r\n\r\nab", relayed);
}

TEST(SipMessage, CopyKeepsEveryFieldAndClearForgetsThem)
{
    std::unique_ptr<CSipMessage> parsed = ParseGolden(k200);
    // The copy must write k200 byte for byte, which shows the body and the received header list
    // were carried over.
    CSipMessage copy(*parsed);
    EXPECT_EQ(k200, Flat(copy));
    // Clear empties the body and the header list, resets the type to "null" and marks the headers
    // stale.
    copy.Clear();
    EXPECT_TRUE(copy.GetBody().empty());
    EXPECT_TRUE(copy.GetHeaders().empty());
    EXPECT_EQ("null", copy.GetContentType());
    EXPECT_TRUE(copy.HeadersStale());
    // Clearing the copy leaves the original whole, so the two do not share the state that Clear
    // empties.
    EXPECT_EQ(k200, Flat(*parsed));
}
