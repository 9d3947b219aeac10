// Wire vectors of every message class of protocol types 1, 3 and 7, for the
// cross-check against the independent Python codec (test_wire_crosscheck.py).
//
//   wire_vector_tool write FILE
//       Packs each case of the table below and writes one line per case:
//       "NAME<TAB>HEX<TAB>CANON", HEX being the whole packet (header and
//       payload) and CANON the fields the case was built with.
//   wire_vector_tool read FILE
//       Reads lines "NAME<TAB>HEX", takes each packet apart with our classes
//       and prints "NAME<TAB>CANON" on standard output.
//
// CANON is the canonical text of a packet: space-separated key=value tokens,
// the header first (pt mt cookie seq ack len), then the message's fields in
// stream order under their member names. Texts and data are lower-case hex of
// their bytes (so non-ASCII bytes, spaces and empty texts need no quoting),
// GUIDs their braced upper-case text, booleans 1/0, numbers decimal, list
// elements "List.i.Field" after "List.n". A packet that is not whole and
// sound gives "wire=fail"; a payload that does not load gives "unpack=fail".
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ComputerProt.h"
#include "GuidText.h"
#include "NetData.h"
#include "ProtArchive.h"
#include "Result.h"
#include "SessionProt.h"
#include "UIRPCMessages.h"

namespace {

// ---- canonical text ----------------------------------------------------------

std::string Hex(const void* data, size_t size)
{
    // Each byte becomes two lower-case digits, high nibble first, so 0xA5 gives "a5" and the
    // result is always twice the input size; a size of zero gives an empty string.
    static const char digits[] = "0123456789abcdef";
    const BYTE* p = static_cast<const BYTE*>(data);
    std::string s;
    s.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The inverse of Hex, but it also takes upper-case digits. It returns false on an odd length or on
// any non-hex character; out then keeps whatever pairs were decoded before the bad one.
bool Unhex(const std::string& s, std::vector<BYTE>& out)
{
    out.clear();
    // Checking for an odd length first keeps s[i + 1] in range on every pass of the loop below.
    if (s.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = nibble(s[i]), lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // For example, "A5" gives hi 10 and lo 5, which is byte 0xA5.
        out.push_back(static_cast<BYTE>(hi << 4 | lo));
    }
    return true;
}

// Builds the canonical text one key=value token at a time. Every setter returns *this so that
// tokens can be chained, and the order of the calls is exactly the order of the tokens in the
// output.
class CCanon {
public:
    // BYTE, WORD and DWORD fields widen to unsigned long without a sign, so a WORD holding 0xFFFF
    // prints as 65535.
    CCanon& Num(const std::string& key, unsigned long value) { return Put(key, std::to_string(value)); }
    // An empty text still yields a token, "key=", with an empty value.
    CCanon& Text(const std::string& key, const std::string& text) { return Put(key, Hex(text.data(), text.size())); }
    CCanon& Bytes(const std::string& key, const void* data, size_t size) { return Put(key, Hex(data, size)); }
    // Any non-zero BOOL prints as 1, not only TRUE.
    CCanon& Bool(const std::string& key, BOOL value) { return Put(key, value ? "1" : "0"); }
    CCanon& Guid(const std::string& key, const GUID& guid) { return Put(key, GuidToStdString(guid)); }
    CCanon& Put(const std::string& key, const std::string& value)
    {
        // The space goes only between tokens, so the text never has a leading or trailing
        // separator.
        if (!m_text.empty()) m_text += ' ';
        m_text += key + '=' + value;
        return *this;
    }
    const std::string& Str() const { return m_text; }

private:
    std::string m_text;
};

// What our classes hold, field by field in stream order.

void DescribeConnect(CCanon& c, const CComputerConnect& m)
{
    // These calls must follow the members' order in the stream, because a token list in another
    // order would no longer match the text produced on the other side of the cross-check.
    c.Text("ClientVersion", m.ClientVersion).Num("ClientFlag", m.ClientFlag).Text("HardwareId", m.HardwareId);
    c.Text("ComputerName", m.ComputerName).Num("ConnectFlag", m.ConnectFlag).Text("ClientKind", m.ClientKind);
    c.Text("PlatformCode", m.PlatformCode);
}

// withText chooses whether each entry's Text member becomes a token. The connect response passes
// true and the set-ACL message passes false, so the same entry type gives a different canon in
// each message.
void DescribeAclList(CCanon& c, CProtList<COMPUTERPROT_ACLENTRY>& list, bool withText)
{
    // The count comes first, then the fields of each entry under a zero-based index. The second
    // entry, for example, gives "ACLList.1.UserId".
    c.Num("ACLList.n", list.GetCount());
    int i = 0;
    // The walk goes from GetHead through CMiniVector::Next until null, and i advances with e. An
    // empty list therefore yields only "ACLList.n=0".
    for (COMPUTERPROT_ACLENTRY* e = list.GetHead(); e; e = CMiniVector<COMPUTERPROT_ACLENTRY>::Next(e), ++i) {
        std::string at = "ACLList." + std::to_string(i) + ".";
        c.Guid(at + "UserId", e->UserId);
        if (withText) c.Text(at + "Text", e->Text);
        c.Text(at + "ACL", e->ACL.Text());
    }
}

// It takes a non-const reference because the ACL list is walked through a non-const one. The user
// sign-in response also reuses this function after its own fields.
void DescribeConnectResponse(CCanon& c, CComputerConnectResponse& m)
{
    c.Text("ServerSoftwareVersion", m.ServerSoftwareVersion).Num("ServerProtocolVersion", m.ServerProtocolVersion);
    c.Num("Status", m.Status).Guid("LocalComputerId", m.LocalComputerId).Text("CarriedText5", m.CarriedText5);
    c.Text("CarriedText6", m.CarriedText6).Text("VirtualIP", m.VirtualIP).Text("Netmask", m.Netmask);
    c.Num("CarriedValue9", m.CarriedValue9);
    DescribeAclList(c, m.ACLList, true);
    c.Num("ServerValue1", m.ServerValue1).Num("ServerValue2", m.ServerValue2).Text("CarriedText14", m.CarriedText14);
    c.Text("ClientMessageId", m.ClientMessageId).Text("ClientMessageType", m.ClientMessageType);
    c.Text("ClientMessage", m.ClientMessage).Text("CustomTimestamp", m.CustomTimestamp);
    c.Text("PacketFilter", m.PacketFilter);
}

void DescribeData(CCanon& c, const CProtDataArea& m)
{
    // DataLength as the object holds it and the bytes from GetData/GetDataSize are emitted as
    // separate tokens, so any disagreement between them shows in the text.
    c.Num("DataLength", m.DataLength).Bytes("Data", m.GetData(), m.GetDataSize());
}

// The close and open notifications carry the same three fields, so they share one token order.
void DescribeNotice(CCanon& c, const GUID& id1, const GUID& id2, const std::string& address)
{
    c.Guid("CarriedId1", id1).Guid("CarriedId2", id2).Text("ComputerAddress", address);
}

// The message object for a (Pt, Mt) and how to describe it.
struct SKind {
    // Builds an empty message of the chosen class; Read unpacks the wire into it.
    std::function<std::unique_ptr<CProtObject>()> make;
    // Appends the message's field tokens to a canon that already holds the header.
    std::function<void(CCanon&, CProtObject&)> describe;
};

// Binds a concrete T to the type-erased pair. The static_cast in describe relies on the object
// really being a T. That holds because Read passes what make built, and each case in the table is
// built with the class that FindKind names for its Pt/Mt.
template <class T>
SKind Kind(void (*describe)(CCanon&, T&))
{
    return {[] { return std::unique_ptr<CProtObject>(new T()); },
            [describe](CCanon& c, CProtObject& o) { describe(c, static_cast<T&>(o)); }};
}

// The switch key puts pt in the high byte and mt in the low byte, so pt 3, mt 5 gives 0x0305, and
// two byte-sized values never collide. An unknown pair returns false and leaves *kind untouched.
bool FindKind(BYTE pt, BYTE mt, SKind* kind)
{
    // The unary + turns the captureless lambda into a plain function pointer. Kind takes a
    // function pointer, and deduction of T would fail on a lambda's own type; the same reason
    // applies to each + below.
    auto none = +[](CCanon&, CEmptyRequest&) {};
    switch (pt << 8 | mt) {
    case PT_SESSION << 8 | MT_COMPUTER_CONNECT:
        *kind = Kind<CComputerConnect>(+[](CCanon& c, CComputerConnect& m) { DescribeConnect(c, m); });
        return true;
    case PT_SESSION << 8 | MT_COMPUTER_CONNECT_RESPONSE:
        *kind = Kind<CComputerConnectResponse>(DescribeConnectResponse);
        return true;
    case PT_SESSION << 8 | MT_USER_SIGN_IN:
        *kind = Kind<CUserSignIn>(+[](CCanon& c, CUserSignIn& m) {
            // The credentials are emitted before the connect fields that m also carries, which are
            // passed on as a CComputerConnect.
            c.Text("UserName", m.UserName).Text("Password", m.Password);
            DescribeConnect(c, m);
        });
        return true;
    case PT_SESSION << 8 | MT_USER_SIGN_IN_RESPONSE:
        *kind = Kind<CUserSignInResponse>(+[](CCanon& c, CUserSignInResponse& m) {
            // The sign-in response's own four fields come first, then the whole connect-response
            // canon, ACL list included.
            c.Num("SignInStatus", m.SignInStatus).Guid("UserId", m.UserId);
            c.Text("CarriedText3", m.CarriedText3).Text("CarriedText4", m.CarriedText4);
            DescribeConnectResponse(c, m);
        });
        return true;
    case PT_SESSION << 8 | MT_USER_SIGN_OUT:
        *kind = Kind<CUserSignOut>(+[](CCanon&, CUserSignOut&) {});
        return true;
    case PT_SESSION << 8 | MT_USER_SIGN_OUT_RESPONSE:
        *kind = Kind<CSimpleStatusResponse>(+[](CCanon& c, CSimpleStatusResponse& m) { c.Num("Status", m.Status); });
        return true;
    case PT_COMPUTER << 8 | MT_PEER_DATA:
        *kind = Kind<CPeerData>(+[](CCanon& c, CPeerData& m) {
            c.Num("Kind", m.Kind);
            DescribeData(c, m);
        });
        return true;
    case PT_COMPUTER << 8 | MT_HANDSHAKE:
        *kind = Kind<CHandShake>(+[](CCanon& c, CHandShake& m) {
            c.Num("Step", m.Step).Num("VirtualAddress", m.VirtualAddress);
            DescribeData(c, m);
        });
        return true;
    case PT_COMPUTER << 8 | MT_SWITCH_CHANNEL:
        *kind = Kind<CSwitchChannel>(+[](CCanon& c, CSwitchChannel& m) {
            c.Num("Type", m.Type).Num("VirtualAddress", m.VirtualAddress).Num("Status", m.Status);
        });
        return true;
    case PT_COMPUTER << 8 | MT_ROUTED_NOTIFICATION:
        *kind = Kind<CRoutedNotification>(+[](CCanon& c, CRoutedNotification& m) {
            c.Num("SourceAddress", m.SourceAddress).Num("DestinationAddress", m.DestinationAddress);
            c.Num("RoutedType", m.RoutedType);
            DescribeData(c, m);
        });
        return true;
    case PT_COMPUTER << 8 | MT_BROADCAST_DATA:
        *kind = Kind<CBroadcastData>(+[](CCanon& c, CBroadcastData& m) {
            c.Num("Reserved", m.Reserved);
            DescribeData(c, m);
        });
        return true;
    case PT_COMPUTER << 8 | MT_USER_ACL_UPDATE:
        *kind = Kind<CUserACLUpdate>(+[](CCanon& c, CUserACLUpdate& m) {
            c.Guid("UserId", m.UserId).Text("PeerAddress", m.PeerAddress).Num("Action", m.Action);
        });
        return true;
    case PT_COMPUTER << 8 | MT_SET_COMPUTER_ACL:
        *kind = Kind<CComputerProt_SetComputerACL>(+[](CCanon& c, CComputerProt_SetComputerACL& m) {
            c.Guid("CarriedId", m.CarriedId);
            DescribeAclList(c, m.ACLList, false);
        });
        return true;
    case PT_COMPUTER << 8 | MT_COMPUTER_CLOSE_NOTIFICATION:
        *kind = Kind<CComputerCloseNotification>(+[](CCanon& c, CComputerCloseNotification& m) {
            DescribeNotice(c, m.CarriedId1, m.CarriedId2, m.ComputerAddress);
        });
        return true;
    case PT_COMPUTER << 8 | MT_COMPUTER_OPEN_NOTIFICATION:
        *kind = Kind<CComputerOpenNotification>(+[](CCanon& c, CComputerOpenNotification& m) {
            DescribeNotice(c, m.CarriedId1, m.CarriedId2, m.ComputerAddress);
        });
        return true;
    case PT_COMPUTER << 8 | MT_COMPUTER_OPEN_NOTIFICATION_NEW:
        *kind = Kind<CComputerOpenNotificationNew>(+[](CCanon& c, CComputerOpenNotificationNew& m) {
            // Same scheme as the ACL list: the count, then "OpenList.i." keys per entry, following
            // Next from the head.
            c.Num("OpenList.n", m.OpenList.GetCount());
            int i = 0;
            for (COMPUTERPROT_OPENENTRY* e = m.OpenList.GetHead(); e;
                 e = CMiniVector<COMPUTERPROT_OPENENTRY>::Next(e), ++i) {
                std::string at = "OpenList." + std::to_string(i) + ".";
                c.Text(at + "ComputerAddress", e->ComputerAddress).Guid(at + "CarriedId", e->CarriedId);
                c.Guid(at + "UserId", e->UserId);
            }
        });
        return true;
    // Ping, pong and UIRPC sign-out all map to CEmptyRequest, which has no fields to describe.
    case PT_COMPUTER << 8 | MT_PING:
    case PT_COMPUTER << 8 | MT_PONG:
    case PT_UIRPC << 8 | MT_UIRPC_SIGN_OUT:
        *kind = Kind<CEmptyRequest>(none);
        return true;
    case PT_UIRPC << 8 | MT_UIRPC_SIGN_IN:
        *kind = Kind<CUIRPCSignIn>(+[](CCanon& c, CUIRPCSignIn& m) {
            c.Text("UserName", m.UserName).Text("Password", m.Password).Text("Domain", m.Domain);
        });
        return true;
    case PT_UIRPC << 8 | MT_UIRPC_SIGN_IN_STATUS_CHANGE:
        *kind = Kind<CUIRPCSignInStatusChange>(+[](CCanon& c, CUIRPCSignInStatusChange& m) {
            c.Bool("SignedIn", m.SignedIn).Num("Result", m.Result).Num("ServerProtocolVersion", m.ServerProtocolVersion);
            c.Text("ServerSoftwareVersion", m.ServerSoftwareVersion).Num("ServerValue1", m.ServerValue1);
            c.Num("ServerValue2", m.ServerValue2).Text("Feature", m.Feature).Text("ClientMessageId", m.ClientMessageId);
            c.Text("ClientMessageType", m.ClientMessageType).Text("ClientMessage", m.ClientMessage);
            c.Guid("LocalComputerId", m.LocalComputerId).Text("CustomTimestamp", m.CustomTimestamp);
        });
        return true;
    case PT_UIRPC << 8 | MT_UIRPC_SERVER_REQUEST:
    case PT_UIRPC << 8 | MT_UIRPC_SERVER_RESPONSE:
    case PT_UIRPC << 8 | MT_UIRPC_EVENT:
        *kind = Kind<CProxiedNetData>(+[](CCanon& c, CProxiedNetData& m) {
            c.Num("Result", m.Result);
            // The inner packet as it travels, header included; empty when none.
            const BYTE* wire = m.NetData.GetBuffer();
            // An inner packet with Length 10 gives 10 + NETDATA_HEADER_SIZE bytes. A null buffer
            // gives an empty value and is never read.
            c.Bytes("NetData", wire, wire ? m.NetData.Length + NETDATA_HEADER_SIZE : 0);
        });
        return true;
    default:
        return false;
    }
}

void DescribeHeader(CCanon& c, const CNetData& p)
{
    // The six header tokens in a fixed order, read from the packet after Pack and stamping in
    // Write, or after SetWire in Read.
    c.Num("pt", p.Pt).Num("mt", p.Mt).Num("cookie", p.Cookie).Num("seq", p.Seq).Num("ack", p.Ack).Num("len", p.Length);
}

// ---- the cases -----------------------------------------------------------------

GUID G(const char* text)
{
    // GUID_NULL is only the starting value; the result is used only if the parse succeeds.
    GUID g = GUID_NULL;
    if (FAILED(StringToGuid(text, &g))) {
        fprintf(stderr, "bad GUID in the table: %s\n", text);
        // A bad table entry ends the tool with code 2, so it can never emit a vector built on a
        // wrong ID.
        exit(2);
    }
    return g;
}

// IPv4 address as a DWORD field holds it: first octet first in memory.
DWORD Ip(BYTE a, BYTE b, BYTE c, BYTE d) { return a | b << 8 | c << 16 | static_cast<DWORD>(d) << 24; }

// Text with non-ASCII bytes: UTF-8 letters, bytes that are not UTF-8 at all
// (0xFF, 0x80), DEL, a control byte, a tab and spaces.
const std::string NONASCII = "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC\t\xFF\x80\x7F\x01 end";

// A text of n bytes cycling through 1..255 (no NUL, so it loads whole).
std::string Cycle(size_t n, unsigned start = 1)
{
    // Each byte is 1 + (start + 7i) mod 255, so it lies in 1..255 and is never NUL. With start 1
    // the first bytes are 2, 9 and 16.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + (start + i * 7) % 255);
    return s;
}

// An ACL document long enough to need the allocated string path when
// unpacked (> 4096 bytes) and repetitive enough to compress well.
std::string LongAcl()
{
    // Each rule is at least 27 bytes before its port number, so the 160 rules alone pass 4320
    // bytes. The ports run from 1000 to 1159.
    std::string s = "<?xml version=\"1.0\"?><ACL VERSION=\"2\">";
    for (int i = 0; i < 160; ++i)
        s += "<RULE PROTOCOL=\"TCP\" PORT=\"" + std::to_string(1000 + i) + "\" ACTION=\"ALLOW\" NAME=\"\xC3\xA9t\xC3\xA9\"/>";
    return s + "</ACL>";
}

std::vector<BYTE> Pattern(size_t n, unsigned seed)
{
    std::vector<BYTE> v(n);
    // Byte i is seed + 31i + i/256, cut to 8 bits. Since 31·256 is a multiple of 256, byte 256
    // would equal byte 0 without the i>>8 term. With seed 0xA5, bytes 0 and 1 are 0xA5 and 0xC4,
    // and byte 256 is 0xA6.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(seed + i * 31 + (i >> 8));
    return v;
}

template <class T>
T* Add(CProtList<T>& list)
{
    // The entry is allocated and handed to PushBack; nothing here deletes it, so its lifetime is
    // left to the list.
    T* e = new T();
    list.PushBack(e);
    return e;
}

COMPUTERPROT_ACLENTRY* AddAcl(CProtList<COMPUTERPROT_ACLENTRY>& list, const char* user, const std::string& text,
                              const std::string& acl)
{
    // T is deduced from the list. ACL is set from a std::string here and read back through
    // ACL.Text() by DescribeAclList.
    COMPUTERPROT_ACLENTRY* e = Add(list);
    e->UserId = G(user);
    e->Text = text;
    e->ACL = acl;
    return e;
}

void AddOpen(CComputerOpenNotificationNew& m, const std::string& address, const char* id, const char* user)
{
    // Entries keep their call order, which becomes their index in the "OpenList.i" keys.
    COMPUTERPROT_OPENENTRY* e = Add(m.OpenList);
    e->ComputerAddress = address;
    e->CarriedId = G(id);
    e->UserId = G(user);
}

// One table row. The name is the first column of the output. The cookie, seq and ack are stamped
// into the header after Pack and default to zero.
struct SCase {
    std::string name;
    BYTE pt, mt;
    // Held through a shared_ptr, so copies of the row in the vector all refer to one message
    // object.
    std::shared_ptr<CProtObject> message;
    WORD cookie = 0, seq = 0, ack = 0;
};

template <class T>
std::shared_ptr<T> New()
{
    // Returns the concrete type so a case can set its fields before add converts it to a pointer
    // to CProtObject.
    return std::make_shared<T>();
}

// acls chooses how many of the three prepared ACL entries to add; a value of 0 adds none and any
// value of 3 or more adds all three.
void FillConnectResponse(CComputerConnectResponse& m, int acls)
{
    m.ServerSoftwareVersion = "5.2.0.1187 " + NONASCII;
    m.ServerProtocolVersion = 0x80;
    // Values sit at the edges of their widths: 0xFFFF here, 0x80000000 and 0xFFFFFFFE below.
    m.Status = 0xFFFF;
    m.LocalComputerId = G("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    m.CarriedText5 = "";
    m.CarriedText6 = "text six";
    m.VirtualIP = "5.134.17.201";
    m.Netmask = "255.0.0.0";
    m.CarriedValue9 = 0x80000000u;
    // The first entry has an empty Text and the long ACL, the second a non-ASCII Text and an empty
    // ACL, the third a 300-byte Text and a one-byte ACL.
    if (acls >= 1) AddAcl(m.ACLList, "{11111111-2222-3333-4444-555555555555}", "", LongAcl());
    if (acls >= 2) AddAcl(m.ACLList, "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}", "middle " + NONASCII, "");
    if (acls >= 3) AddAcl(m.ACLList, "{00000000-0000-0000-0000-000000000001}", Cycle(300), "x");
    m.ServerValue1 = 1;
    m.ServerValue2 = 0xFFFFFFFEu;
    // 4097 bytes is one past the 4096 that LongAcl's comment gives as the limit for the allocated
    // string path.
    m.CarriedText14 = Cycle(4097, 3);
    m.ClientMessageId = "{5D1F0A2B-0000-4000-8000-00000000002A}";
    m.ClientMessageType = "INFO";
    m.ClientMessage = "Willkommen, " + NONASCII;
    m.CustomTimestamp = "2024-02-29T23:59:59Z";
    m.PacketFilter = "<FILTER DEFAULT=\"ALLOW\">" + std::string(3000, ' ') + "</FILTER>";
}

std::vector<SCase> BuildCases()
{
    // The order of the rows is the order of the lines in the written file.
    std::vector<SCase> cases;
    // Cases that give no cookie, seq or ack get 0 for each of them.
    auto add = [&](const std::string& name, BYTE pt, BYTE mt, std::shared_ptr<CProtObject> m, WORD cookie = 0,
                   WORD seq = 0, WORD ack = 0) { cases.push_back({name, pt, mt, std::move(m), cookie, seq, ack}); };

    // ---- protocol type 1 ----
    {
        auto m = New<CComputerConnect>();
        // The remaining connect fields keep whatever SetServiceValues and the constructor leave.
        // The canon records them as they are, since Write reads the object after Pack.
        m->SetServiceValues("HW-7F3A9C2E-" + NONASCII, "build-host-\xC3\xA4");
        add("computer_connect_service", PT_SESSION, MT_COMPUTER_CONNECT, m, 1, 1, 0);
    }
    {
        auto m = New<CComputerConnect>();
        m->ClientVersion = "";
        m->ClientFlag = 0xFF;
        // 4096 and 4097 bytes sit on either side of the same limit that LongAcl's comment names.
        m->HardwareId = Cycle(4096);
        m->ComputerName = Cycle(4097, 100);
        m->ConnectFlag = 0xFFFFFFFFu;
        m->ClientKind = "";
        m->PlatformCode = NONASCII;
        // Cookie, seq and ack all at their largest WORD value.
        add("computer_connect_edges", PT_SESSION, MT_COMPUTER_CONNECT, m, 0xFFFF, 0xFFFF, 0xFFFF);
    }
    // The names end in acl0, acl1 and acl3; two entries are covered by user_sign_in_response.
    for (int n : {0, 1, 3}) {
        auto m = New<CComputerConnectResponse>();
        FillConnectResponse(*m, n);
        add("computer_connect_response_acl" + std::to_string(n), PT_SESSION, MT_COMPUTER_CONNECT_RESPONSE, m,
            0x8000, 0x7FFF, 0x0100);
    }
    {
        auto m = New<CUserSignIn>();
        m->UserName = "j\xC3\xBCrgen@" + NONASCII;
        m->Password = "p\xC3\xA4ss w\"rd\\%s\xFF";
        m->SetServiceValues("HW-0001", "pc");
        add("user_sign_in", PT_SESSION, MT_USER_SIGN_IN, m, 2, 2, 1);
    }
    // Every field as the constructor leaves it, with an all-zero header.
    add("user_sign_in_empty", PT_SESSION, MT_USER_SIGN_IN, New<CUserSignIn>());
    {
        auto m = New<CUserSignInResponse>();
        m->SignInStatus = 0x8001;
        m->UserId = G("{DEADBEEF-CAFE-F00D-BAAD-0123456789AB}");
        m->CarriedText3 = NONASCII;
        m->CarriedText4 = "";
        FillConnectResponse(*m, 2);
        add("user_sign_in_response", PT_SESSION, MT_USER_SIGN_IN_RESPONSE, m, 2, 9, 2);
    }
    add("user_sign_out", PT_SESSION, MT_USER_SIGN_OUT, New<CUserSignOut>(), 3);
    // The name carries the status in decimal: simple_status_0, simple_status_255 and
    // simple_status_65535.
    for (WORD status : {WORD{0}, WORD{0x00FF}, WORD{0xFFFF}}) {
        auto m = New<CSimpleStatusResponse>();
        m->Status = status;
        add("simple_status_" + std::to_string(status), PT_SESSION, MT_USER_SIGN_OUT_RESPONSE, m, 3);
    }

    // ---- protocol type 3 ----
    struct SData {
        const char* name;
        size_t size;
    };
    // The name strings match the sizes, so the four cases of each message below are suffixed _0,
    // _1, _41 and _1500.
    const SData sizes[] = {{"0", 0}, {"1", 1}, {"41", 41}, {"1500", 1500}};
    BYTE kind = 0;
    for (const SData& d : sizes) {
        auto m = New<CPeerData>();
        m->Kind = kind;
        // Kind moves 0 → 2 → 4 → 0xFF, so peer_data_0 gets 0, _1 gets 2, _41 gets 4 and _1500 gets
        // 0xFF.
        kind = kind == 0 ? 2 : kind == 2 ? 4 : 0xFF;
        std::vector<BYTE> data = Pattern(d.size, 0xA5);
        m->SetData(data.data(), static_cast<DWORD>(data.size()));
        add(std::string("peer_data_") + d.name, PT_COMPUTER, MT_PEER_DATA, m, 0, 0x1234, 0x4321);
    }
    for (const SData& d : sizes) {
        auto m = New<CHandShake>();
        // Step is the size plus 1 (1, 2 and 42), except for the 1500-byte case, which uses the
        // largest DWORD.
        m->Step = d.size == 1500 ? 0xFFFFFFFFu : static_cast<DWORD>(d.size + 1);
        m->VirtualAddress = Ip(10, 0, 0, 1);
        std::vector<BYTE> data = Pattern(d.size, 0x11);
        m->SetData(data.data(), static_cast<DWORD>(data.size()));
        add(std::string("handshake_") + d.name, PT_COMPUTER, MT_HANDSHAKE, m);
    }
    {
        auto m = New<CSwitchChannel>();
        m->Type = 3;
        m->VirtualAddress = Ip(192, 168, 255, 1);
        m->Status = 0x80000001u;
        add("switch_channel", PT_COMPUTER, MT_SWITCH_CHANNEL, m, 0, 65535, 65534);
    }
    {
        auto m = New<CSwitchChannel>();
        m->Type = 0xFFFFFFFFu;
        m->VirtualAddress = Ip(255, 255, 255, 255);
        m->Status = 0;
        add("switch_channel_edges", PT_COMPUTER, MT_SWITCH_CHANNEL, m);
    }
    for (const SData& d : sizes) {
        auto m = New<CRoutedNotification>();
        m->SourceAddress = Ip(10, 1, 2, 3);
        m->DestinationAddress = Ip(172, 31, 0, 254);
        // Sizes 0, 1, 41 and 1500 give RoutedType 0, 1, 2 and 0.
        m->RoutedType = static_cast<BYTE>(d.size % 3);
        std::vector<BYTE> data = Pattern(d.size, 0x5A);
        m->SetData(data.data(), static_cast<DWORD>(data.size()));
        add(std::string("routed_") + d.name, PT_COMPUTER, MT_ROUTED_NOTIFICATION, m, 0, 7, 6);
    }
    {
        // A complete nested packet (a stamped ping) as the routed data.
        CNetData ping;
        CEmptyRequest empty;
        ping.Pack(PT_COMPUTER, MT_PING, &empty);
        // The sequence number is stamped before the bytes are copied, so the nested header carries
        // seq 5.
        ping.SetSeq(5);
        auto m = New<CRoutedNotification>();
        m->SourceAddress = Ip(10, 0, 0, 2);
        m->DestinationAddress = Ip(10, 0, 0, 1);
        m->RoutedType = CRoutedNotificationHeader::ROUTED_NETDATA;
        // Only NETDATA_HEADER_SIZE bytes are copied from the ping's buffer.
        m->SetData(ping.GetBuffer(), NETDATA_HEADER_SIZE);
        add("routed_nested_ping", PT_COMPUTER, MT_ROUTED_NOTIFICATION, m);
    }
    for (const SData& d : sizes) {
        auto m = New<CBroadcastData>();
        std::vector<BYTE> data = Pattern(d.size, 0xFF);
        m->SetData(data.data(), static_cast<DWORD>(data.size()));
        add(std::string("broadcast_") + d.name, PT_COMPUTER, MT_BROADCAST_DATA, m);
    }
    // Counts the cases for their names, so the 0xFFFFFFFF action still gets user_acl_update_3.
    DWORD action = 0;
    for (DWORD a : {0u, 1u, 2u, 0xFFFFFFFFu}) {
        auto m = New<CUserACLUpdate>();
        // The case with action 0 carries GUID_NULL, and the others carry one fixed ID.
        m->UserId = a ? G("{89ABCDEF-0123-4567-89AB-CDEF01234567}") : GUID_NULL;
        // Only action 2 has an empty peer address.
        m->PeerAddress = a == 2 ? "" : "10.255.0.1";
        m->Action = a;
        add("user_acl_update_" + std::to_string(action++), PT_COMPUTER, MT_USER_ACL_UPDATE, m);
    }
    // As for the connect response, the names end in _0, _1 and _3.
    for (int n : {0, 1, 3}) {
        auto m = New<CComputerProt_SetComputerACL>();
        m->CarriedId = G("{FEDCBA98-7654-3210-FEDC-BA9876543210}");
        if (n >= 1) AddAcl(m->ACLList, "{11111111-2222-3333-4444-555555555555}", "", LongAcl());
        if (n >= 2) AddAcl(m->ACLList, "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}", "", "");
        if (n >= 3) AddAcl(m->ACLList, "{00000000-0000-0000-0000-000000000000}", "", "<ACL>" + NONASCII + "</ACL>");
        add("set_computer_acl_" + std::to_string(n), PT_COMPUTER, MT_SET_COMPUTER_ACL, m, 0, 300, 299);
    }
    {
        auto m = New<CComputerCloseNotification>();
        m->CarriedId1 = G("{01234567-89AB-CDEF-0123-456789ABCDEF}");
        m->CarriedId2 = G("{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}");
        m->ComputerAddress = "10.0.0.77";
        add("computer_close", PT_COMPUTER, MT_COMPUTER_CLOSE_NOTIFICATION, m);
    }
    // A default-constructed notice, with both IDs and the address as the constructor leaves them.
    add("computer_close_empty", PT_COMPUTER, MT_COMPUTER_CLOSE_NOTIFICATION, New<CComputerCloseNotification>());
    {
        auto m = New<CComputerOpenNotification>();
        m->CarriedId1 = G("{FFFFFFFF-0000-FFFF-0000-FFFFFFFFFFFF}");
        m->CarriedId2 = G("{12345678-9ABC-DEF0-1234-56789ABCDEF0}");
        m->ComputerAddress = NONASCII;
        add("computer_open", PT_COMPUTER, MT_COMPUTER_OPEN_NOTIFICATION, m);
    }
    for (int n : {0, 1, 3}) {
        auto m = New<CComputerOpenNotificationNew>();
        // Each further n appends one entry, so computer_open_new_3 lists all three in this order.
        if (n >= 1) AddOpen(*m, "10.0.0.3", "{00000000-0000-0000-0000-000000000003}", "{13131313-1313-1313-1313-131313131313}");
        if (n >= 2) AddOpen(*m, "", "{00000000-0000-0000-0000-000000000000}", "{00000000-0000-0000-0000-000000000000}");
        if (n >= 3) AddOpen(*m, "10.200.100.50", "{ABCDEF01-2345-6789-ABCD-EF0123456789}", "{98765432-10FE-DCBA-9876-543210FEDCBA}");
        add("computer_open_new_" + std::to_string(n), PT_COMPUTER, MT_COMPUTER_OPEN_NOTIFICATION_NEW, m);
    }
    // The pong acknowledges the ping's seq 5.
    add("ping", PT_COMPUTER, MT_PING, New<CEmptyRequest>(), 0, 5, 0);
    add("pong", PT_COMPUTER, MT_PONG, New<CEmptyRequest>(), 0, 6, 5);

    // ---- protocol type 7 ----
    {
        auto m = New<CUIRPCSignIn>();
        m->UserName = "user " + NONASCII;
        // A 5000-byte password, past the 4096 limit again.
        m->Password = Cycle(5000, 9);
        m->Domain = "";
        add("uirpc_sign_in", PT_UIRPC, MT_UIRPC_SIGN_IN, m, 1, 1, 0);
    }
    add("uirpc_sign_in_empty", PT_UIRPC, MT_UIRPC_SIGN_IN, New<CUIRPCSignIn>(), 0, 0, 0);
    add("uirpc_sign_out", PT_UIRPC, MT_UIRPC_SIGN_OUT, New<CEmptyRequest>(), 2, 2, 1);
    {
        auto m = New<CUIRPCSignInStatusChange>();
        m->SignedIn = TRUE;
        m->Result = 0;
        // ServerProtocolVersion at its byte maximum, then the two server values on either side of
        // the DWORD sign bit.
        m->ServerProtocolVersion = 0xFF;
        m->ServerSoftwareVersion = "5.2 " + NONASCII;
        m->ServerValue1 = 0x7FFFFFFFu;
        m->ServerValue2 = 0x80000000u;
        m->Feature = "";
        m->ClientMessageId = "id-1";
        m->ClientMessageType = "";
        m->ClientMessage = Cycle(4500, 77);
        m->LocalComputerId = G("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
        m->CustomTimestamp = "ts";
        add("uirpc_status_signed_in", PT_UIRPC, MT_UIRPC_SIGN_IN_STATUS_CHANGE, m, 0, 3, 2);
    }
    {
        auto m = New<CUIRPCSignInStatusChange>();
        m->SignedIn = FALSE;
        m->Result = 0x80810005u;
        // Only SignedIn and Result are set; every other field keeps its constructor value.
        add("uirpc_status_signed_out", PT_UIRPC, MT_UIRPC_SIGN_IN_STATUS_CHANGE, m);
    }
    {
        // A user request as the console client wraps it: its own cookie, a
        // stamped header and, unusually, non-zero reserved header bytes,
        // which every forwarder must carry as they are.
        auto m = New<CProxiedNetData>();
        CUIRPCSignIn body; // any payload will do: the service never reads PT_USER
        body.UserName = NONASCII;
        body.Password = Cycle(60);
        // Reserved bytes 0xC0 through 0xD6, set before Pack and the stamping below.
        for (int i = 0; i < 23; ++i) m->NetData.Reserved17[i] = static_cast<BYTE>(0xC0 + i);
        // The inner packet is built with Pt PT_USER, Mt 64 and the sign-in body as its payload.
        m->NetData.Pack(PT_USER, 64, &body);
        // The inner cookie and sequence words are set after Pack; the outer case uses the same
        // cookie.
        m->NetData.Cookie = 0x0102;
        m->NetData.SetSeq(0xFFFE);
        m->NetData.SetAck(0x0001);
        add("uirpc_server_request", PT_UIRPC, MT_UIRPC_SERVER_REQUEST, m, 0x0102, 4, 3);
    }
    {
        // The answer to a request that failed: the empty inner packet 7/0.
        auto m = New<CProxiedNetData>();
        CEmptyRequest empty;
        m->Result = 0x80810005u;
        // The inner packet is built with an empty body.
        m->NetData.Pack(PT_UIRPC, MT_UIRPC_SIGN_IN, &empty);
        add("uirpc_server_response_failed", PT_UIRPC, MT_UIRPC_SERVER_RESPONSE, m, 0x0102, 5, 4);
    }
    {
        // A server event forwarded as it arrived, checksums included: here
        // one whose inner header sum is wrong, which the forwarder carries
        // unchanged (the receiver judges it, not the carrier).
        auto m = New<CProxiedNetData>();
        CSimpleStatusResponse status;
        status.Status = 0xBEEF;
        m->NetData.Pack(PT_USER, 89, &status);
        m->NetData.SetSeq(17);
        // The sum is flipped after SetSeq, as the last change to the inner header, so the inner
        // packet keeps a header sum that does not match.
        m->NetData.HeaderSum ^= 0x5A;
        add("uirpc_event_damaged_inner", PT_UIRPC, MT_UIRPC_EVENT, m, 0, 6, 5);
    }
    {
        auto m = New<CProxiedNetData>();
        std::vector<BYTE> big = Pattern(1200, 3);
        // Init carries 1200 raw payload bytes under Mt 90 without any message class.
        m->NetData.Init(PT_USER, 90, big.data(), static_cast<DWORD>(big.size()));
        add("uirpc_event_large", PT_UIRPC, MT_UIRPC_EVENT, m);
    }
    {
        auto m = New<CProxiedNetData>(); // no inner packet: N = 0
        // Result at its largest DWORD, with NetData left as constructed, so the canon has
        // "NetData=" with an empty value.
        m->Result = 0xFFFFFFFFu;
        add("uirpc_event_no_inner", PT_UIRPC, MT_UIRPC_EVENT, m);
    }
    return cases;
}

// ---- modes -----------------------------------------------------------------------

int Write(const char* path)
{
    // Binary mode keeps each line ending a bare newline on every platform.
    std::ofstream out(path, std::ios::binary);
    if (!out) {
        fprintf(stderr, "cannot write %s\n", path);
        return 2;
    }
    for (SCase& k : BuildCases()) {
        CNetData packet;
        // Pack builds the header and serialised payload into the packet's buffer.
        HRESULT hr = packet.Pack(k.pt, k.mt, k.message.get());
        if (FAILED(hr)) {
            fprintf(stderr, "%s: Pack failed 0x%08X\n", k.name.c_str(), static_cast<unsigned>(hr));
            // The first failing case stops the run with code 1, leaving the lines already written
            // in the file.
            return 1;
        }
        // The header words are stamped after Pack, so Pack cannot overwrite them, and the canon
        // below reads the stamped values.
        packet.Cookie = k.cookie;
        packet.SetSeq(k.seq);
        packet.SetAck(k.ack);
        SKind kind;
        // A case whose Pt/Mt has no kind ends the run with 1 and no message.
        if (!FindKind(k.pt, k.mt, &kind)) return 1;
        CCanon c;
        DescribeHeader(c, packet);
        // The fields come from the object the case was built with, not from an unpacked copy, so
        // the third column records what was meant to be sent.
        kind.describe(c, *k.message);
        // The hex covers Length plus the header, which is the whole packet.
        out << k.name << '\t' << Hex(packet.GetBuffer(), packet.Length + NETDATA_HEADER_SIZE) << '\t' << c.Str()
            << '\n';
    }
    // Reports 1 if any write to the file failed.
    return out.good() ? 0 : 1;
}

std::string Read(const std::string& hex)
{
    std::vector<BYTE> wire;
    // Bad hex and a broken packet give the same token.
    if (!Unhex(hex, wire)) return "wire=fail";
    // The packet must be whole and sound, and nothing may follow it.
    DWORD length = 0;
    // CheckWire reports the payload length. The size test then refuses extra bytes after the
    // packet: a packet with 10 payload bytes must be exactly 10 + NETDATA_HEADER_SIZE bytes.
    if (FAILED(CNetData::CheckWire(wire.data(), static_cast<DWORD>(wire.size()), &length)) ||
        wire.size() != length + NETDATA_HEADER_SIZE)
        return "wire=fail";
    CNetData packet;
    if (FAILED(packet.SetWire(wire.data(), static_cast<DWORD>(wire.size())))) return "wire=fail";
    CCanon c;
    DescribeHeader(c, packet);
    SKind kind;
    // An unknown Pt/Mt keeps the header tokens and adds unpack=noclass.
    if (!FindKind(packet.Pt, packet.Mt, &kind)) return c.Put("unpack", "noclass").Str();
    std::unique_ptr<CProtObject> message = kind.make();
    // A payload that fails to load keeps the header tokens and adds unpack=fail.
    if (!packet.Unpack(message.get())) return c.Put("unpack", "fail").Str();
    kind.describe(c, *message);
    return c.Str();
}

int ReadAll(const char* path)
{
    // Binary mode keeps any carriage return as part of the line rather than translating it.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", path);
        return 2;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines are skipped and produce no output line.
        if (line.empty()) continue;
        size_t tab = line.find('\t');
        // A line without a tab stops the run with code 2, after the earlier lines have already
        // been printed.
        if (tab == std::string::npos) {
            fprintf(stderr, "bad input line\n");
            return 2;
        }
        size_t end = line.find('\t', tab + 1);
        // The hex is the second column. A third column, such as the canon in a file made by write,
        // is allowed and ignored, so that file can be read back as it is.
        std::string hex = line.substr(tab + 1, end == std::string::npos ? std::string::npos : end - tab - 1);
        std::cout << line.substr(0, tab) << '\t' << Read(hex) << '\n';
    }
    std::cout.flush();
    // Returns 1 if writing to standard output failed.
    return std::cout.good() ? 0 : 1;
}

} // namespace

// Exit codes: 0 on success, 1 when packing or writing fails, and 2 for a usage, file or input-line
// error.
int main(int argc, char** argv)
{
    // Exactly two arguments are accepted; any other count falls through to the usage line.
    if (argc == 3 && strcmp(argv[1], "write") == 0) return Write(argv[2]);
    if (argc == 3 && strcmp(argv[1], "read") == 0) return ReadAll(argv[2]);
    fprintf(stderr, "usage: %s write|read FILE\n", argv[0]);
    return 2;
}
