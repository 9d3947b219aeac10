// The packet filter: documents × frames (IPv4 broadcast, multicast and
// unicast, ARP-less other EtherTypes), switches that are on only for "1",
// malformed and hostile documents that leave the filter closed, and the
// facade's built-in policy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PFManager.h"
#include "PFModule.h"
#include "Result.h"

namespace {

typedef std::vector<BYTE> Bytes;

// Builds a test frame of `length` bytes filled with 0x11. The destination MAC is all 0xFF for
// broadcast, otherwise 0x02. The EtherType goes in big-endian at bytes 12 and 13, and byte 30
// holds the first octet of the IPv4 destination (14 header bytes plus offset 16). Example:
// Frame(false, 0x0800, 224) sets f[12]=0x08, f[13]=0x00 and f[30]=224, the frame the cases expect
// to be judged multicast.
Bytes Frame(bool broadcastMac, WORD etherType, BYTE firstDestinationOctet, DWORD length = 60)
{
    Bytes f(length, 0x11);
    for (int i = 0; i < 6; i++) f[i] = broadcastMac ? 0xFF : 0x02;
    f[12] = static_cast<BYTE>(etherType >> 8);
    f[13] = static_cast<BYTE>(etherType);
    // A frame of 30 bytes or fewer has no byte 30, so the octet is left out rather than written
    // past the vector's end.
    if (length > 30) f[30] = firstDestinationOctet;
    return f;
}

// Wraps body in a declaration and a PacketFilter root. `switches` is pasted into the start tag as
// it stands, so it must be a whole attribute list.
std::string Doc(const char* switches, const std::string& body)
{
    return std::string("<?xml version=\"1.0\"?><PacketFilter ") + switches + ">" + body + "</PacketFilter>";
}

// Turns all three switches on with "1", the only value the cases treat as on; "true" leaves the
// filter off.
const char* kOn = "enabled=\"1\" check_ipv4=\"1\" check_nonipv4=\"1\"";

} // namespace

// Every case's document is checked against the same seven frames, so each row of the table reads
// as one policy's verdict on each kind of traffic.
TEST(PFManager, DocumentsByFrames)
{
    const Bytes bcast = Frame(true, 0x0800, 10);
    const Bytes mcast = Frame(false, 0x0800, 224);
    const Bytes mcastTop = Frame(false, 0x0800, 239);
    const Bytes unicast = Frame(false, 0x0800, 10);
    const Bytes unicast34 = Frame(false, 0x0800, 0, 34);
    const Bytes ipv6 = Frame(false, 0x86DD, 0);
    const Bytes other = Frame(false, 0x88B5, 0);

    // bcast, mcast, ipv6 and other are the expected FilterPacket results for broadcast IPv4,
    // multicast IPv4 (first octet 224 and 239), IPv6, and EtherType 0x88B5 frames.
    struct Case {
        const char* what;
        std::string doc;
        bool bcast, mcast, ipv6, other;
    } cases[] = {
        {"built-in (empty text)", "", true, true, true, true},
        {"broadcast refused, multicast still accepted",
         Doc(kOn, "<Ethernet ethertype=\"2048\" description=\"IPv4\"><Filter type=\"Broadcast\" accept=\"0\"/>"
                  "</Ethernet>"),
         false, true, false, false},
        {"type * refuses both",
         Doc("enabled=\"1\" check_ipv4=\"1\"", "<Ethernet ethertype=\"2048\" description=\"IPv4\"><Filter type=\"*\" "
                                                "accept=\"0\"/></Ethernet>"),
         false, false, true, true},
        {"a later Multicast filter accepts again",
         Doc("enabled=\"1\" check_ipv4=\"1\"", "<Ethernet ethertype=\"2048\" description=\"IPv4\"><Filter type=\"*\" "
                                                "accept=\"0\"/><Filter type=\"Multicast\" accept=\"1\"/></Ethernet>"),
         false, true, true, true},
        {"enabled=\"true\" is off",
         Doc("enabled=\"true\" check_ipv4=\"1\" check_nonipv4=\"1\"",
             "<Ethernet ethertype=\"2048\" description=\"IPv4\"><Filter type=\"*\" accept=\"0\"/></Ethernet>"),
         true, true, true, true},
        {"check_ipv4 off leaves IPv4 accepted",
         Doc("enabled=\"1\" check_nonipv4=\"1\"",
             "<Ethernet ethertype=\"2048\" description=\"IPv4\"><Filter type=\"*\" accept=\"0\"/></Ethernet>"),
         true, true, false, false},
        {"IPv6 listed: accepted, others dropped",
         Doc("enabled=\"1\" check_nonipv4=\"1\"", "<Ethernet ethertype=\"34525\" description=\"IPv6\"/>"), true, true,
         true, false},
        {"Ethernet without description skipped",
         Doc("enabled=\"1\" check_nonipv4=\"1\"", "<Ethernet ethertype=\"34525\"/>"), true, true, false, false},
        {"Filter without accept skipped",
         Doc(kOn, "<Ethernet ethertype=\"2048\" description=\"IPv4\"><Filter type=\"*\"/></Ethernet>"), true, true,
         false, false},
        {"siblings of any name after the first Ethernet",
         Doc("enabled=\"1\" check_nonipv4=\"1\"", "<Ethernet ethertype=\"1\" description=\"x\"/><Other "
                                                   "ethertype=\"34997\" description=\"y\"/>"),
         true, true, false, true},
        {"a later element of the same EtherType replaces the earlier",
         Doc(kOn, "<Ethernet ethertype=\"2048\" description=\"a\"><Filter type=\"*\" accept=\"0\"/></Ethernet>"
                  "<Ethernet ethertype=\"2048\" description=\"b\"/>"),
         true, true, false, false},
        // EtherTypes are decimal digits 0..65535: nothing wraps onto another
        // EtherType (4294969344 is 2^32 + 2048), and a refused element is left out.
        {"EtherType wrapping to 2048 refused",
         Doc(kOn, "<Ethernet ethertype=\"4294969344\" description=\"IPv4\"><Filter type=\"*\" accept=\"0\"/>"
                  "</Ethernet>"),
         true, true, false, false},
        {"EtherType with trailing text refused",
         Doc("enabled=\"1\" check_nonipv4=\"1\"", "<Ethernet ethertype=\"34525x\" description=\"IPv6\"/>"), true,
         true, false, false},
        {"EtherType with a sign refused",
         Doc("enabled=\"1\" check_nonipv4=\"1\"", "<Ethernet ethertype=\"+34525\" description=\"IPv6\"/>"), true,
         true, false, false},
        {"EtherType with a space refused",
         Doc("enabled=\"1\" check_nonipv4=\"1\"", "<Ethernet ethertype=\" 34525\" description=\"IPv6\"/>"), true,
         true, false, false},
        {"EtherType with leading zeros read",
         Doc("enabled=\"1\" check_nonipv4=\"1\"", "<Ethernet ethertype=\"034525\" description=\"IPv6\"/>"), true,
         true, true, false},
        // Markup the limits read as the parser does: a comment's "&#" is no
        // reference, and the document is read as it says.
        {"a comment holding \"&#3\"",
         "<?xml version=\"1.0\"?><!-- rev &#3 --><PacketFilter enabled=\"1\" check_ipv4=\"1\">"
         "<Ethernet ethertype=\"2048\" description=\"IPv4\"><Filter type=\"Broadcast\" accept=\"0\"/>"
         "</Ethernet></PacketFilter>",
         false, true, true, true},
        // Malformed or hostile documents, whatever they seem to ask, leave the
        // filter closed: no frame it decides passes.
        {"not XML", "<PacketFilter enabled=\"1\" check_nonipv4=\"1\"", false, false, false, false},
        {"other root", "<ACLEntry enabled=\"0\"/>", false, false, false, false},
        {"nested too deep", [] {
             // The root plus 40 nested <a> elements gives a depth the limits refuse, so the
             // document leaves the filter closed even though it asks for enabled="0".
             std::string d = "<PacketFilter enabled=\"0\">";
             for (int i = 0; i < 40; i++) d += "<a>";
             for (int i = 0; i < 40; i++) d += "</a>";
             return d + "</PacketFilter>";
         }(),
         false, false, false, false},
        {"over 64 KiB", Doc("enabled=\"0\"", std::string(70000, ' ')), false, false, false, false},
        {"read as UTF-8, a character cut short before a quote",
         "<?xml version=\"1.0\"?><PacketFilter enabled=\"0\" x=\"\xE9\"/>", false, false, false, false},
        {"a reference past its quote",
         "<PacketFilter enabled=\"1\" x=\"&#\" w='#5;\" enabled=\"0\"/>", false, false, false, false},
        // A document with no element asks for no policy, as an empty text:
        // the built-in one. Text at its top level, or markup the text ends
        // in, is no such document.
        {"white space only", " \r\n\t", true, true, true, true},
        {"a byte-order mark only", "\xEF\xBB\xBF", true, true, true, true},
        {"a byte-order mark and white space", "\xEF\xBB\xBF\r\n", true, true, true, true},
        {"a comment only", "<!-- no filter for this network -->", true, true, true, true},
        {"a declaration only", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", true, true, true, true},
        {"a declaration, a comment and white space", "<?xml version='1.0'?>\n<!-- none -->\n", true, true, true, true},
        {"text", "no filter", false, false, false, false},
        {"a comment, then text", "<!-- none --> no filter", false, false, false, false},
        {"a comment the text ends in", "<!-- <PacketFilter enabled=\"1\"/>", false, false, false, false},
        {"a declaration the text ends in", "<?xml version=\"1.0\"", false, false, false, false},
        {"read byte by byte, a mark after a comment is text", "<!-- none -->\xEF\xBB\xBF", false, false, false,
         false},
    };
    // A fresh manager for each case, so no policy or flag carries over from the previous document.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPFManager pf;
        pf.GlobalInitialize();
        // SetPacketFilter returns S_OK even for the malformed documents; whether the filter was
        // left closed shows only in what FilterPacket lets through.
        EXPECT_EQ(S_OK, pf.SetPacketFilter(c.doc));
        EXPECT_EQ(c.bcast, pf.FilterPacket(bcast.data(), 60) == TRUE);
        EXPECT_EQ(c.mcast, pf.FilterPacket(mcast.data(), 60) == TRUE);
        // 239 checks that the top of the multicast range gets the same verdict as 224.
        EXPECT_EQ(c.mcast, pf.FilterPacket(mcastTop.data(), 60) == TRUE);
        EXPECT_EQ(c.ipv6, pf.FilterPacket(ipv6.data(), 60) == TRUE);
        EXPECT_EQ(c.other, pf.FilterPacket(other.data(), 60) == TRUE);
        // Unicast IPv4 is never the filter's to send.
        EXPECT_FALSE(pf.FilterPacket(unicast.data(), 60));
        // A 34-byte frame is the shortest holding a full IPv4 destination (14 + 20 bytes); its
        // first octet 0 is unicast, so it is refused.
        EXPECT_FALSE(pf.FilterPacket(unicast34.data(), 34));
        // With length 30, byte 30 lies past the frame, so the 224 stored there is not read and the
        // frame is not treated as multicast.
        EXPECT_FALSE(pf.FilterPacket(mcast.data(), 30)); // byte 30 missing: not multicast
        // At 13 bytes the EtherType's second byte is missing, so the frame cannot be classified
        // and is refused under every policy.
        EXPECT_FALSE(pf.FilterPacket(other.data(), 13));
    }
}

// GlobalInitialize swaps in the built-in document but keeps the IPv4 accept flags derived from the
// earlier parse.
TEST(PFManager, GlobalInitializeKeepsTheAcceptFlags)
{
    CPFManager pf;
    pf.Parse(Doc(kOn, "<Ethernet ethertype=\"2048\" description=\"IPv4\"><Filter type=\"*\" accept=\"0\"/>"
                      "</Ethernet>"));
    // Derives the accept flags from the parsed filters; the type "*" refusal under EtherType 2048
    // makes broadcast refused.
    pf.UpdateIPv4Flags();
    EXPECT_FALSE(pf.IsBroadcastAccepted());
    pf.GlobalInitialize(); // the built-in document, flags as they were
    EXPECT_FALSE(pf.IsEnabled());
    EXPECT_FALSE(pf.IsBroadcastAccepted());
    // After GlobalInitialize the table holds the built-in document's single entry, EtherType 2048
    // with two filters, not the parsed one.
    ASSERT_EQ(1u, pf.GetEthernet().size());
    EXPECT_EQ(2u, pf.GetEthernet().at(2048).Filters.size());
}

// The facade's static functions hold one policy. Each SetPacketFilter replaces it whole, with
// nothing merged from the previous document.
TEST(PFModule, PolicyReplacedWhole)
{
    Bytes other = Frame(false, 0x88B5, 0);
    Bytes bcast = Frame(true, 0x0800, 10);
    PFModule::GlobalInitialize();
    EXPECT_TRUE(PFModule::FilterPacket(other.data(), 60));
    PFModule::SetPacketFilter(Doc(kOn, "<Ethernet ethertype=\"2048\" description=\"IPv4\"><Filter type=\"Broadcast\" "
                                       "accept=\"0\"/></Ethernet>"));
    // With check_nonipv4 on and 0x88B5 not listed, that EtherType is now dropped, though the
    // built-in policy accepted it.
    EXPECT_FALSE(PFModule::FilterPacket(other.data(), 60));
    EXPECT_FALSE(PFModule::FilterPacket(bcast.data(), 60));
    // An empty text restores the built-in policy, so both frames pass again.
    PFModule::SetPacketFilter("");
    EXPECT_TRUE(PFModule::FilterPacket(other.data(), 60));
    EXPECT_TRUE(PFModule::FilterPacket(bcast.data(), 60));
}
