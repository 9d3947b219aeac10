// The user-protocol messages against wire bytes written by hand (WireBytes),
// never by the classes under test: every request as the client packs it, and
// the answers and events as the server may send them, well-formed or not.
#include <gtest/gtest.h>

#include <functional>

#include "GuidText.h"
#include "MessageLoad.h"
#include "Result.h"
#include "SimpleStatusResponse.h"
#include "UserProtMessages.h"
#include "WireBytes.h"

namespace {

const char* kG1 = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
const char* kG2 = "{11111111-2222-3333-4444-555555555555}";
const char* kG3 = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
const char* kZero = "{00000000-0000-0000-0000-000000000000}";

// Parses the text into a GUID; if parsing fails, the expectation fails but GUID_NULL is still
// returned, so the comparisons after it still run.
GUID G(const char* text)
{
    GUID g = GUID_NULL;
    EXPECT_EQ(StringToGuid(text, &g), S_OK);
    return g;
}

// Packs the message as a user-protocol packet and keeps only its payload, so each expected wire
// below holds just the message's fields as WireBytes writes them.
std::vector<uint8_t> Packed(CProtObject& msg)
{
    CNetData p;
    EXPECT_EQ(p.Pack(PT_USER, 0, &msg), S_OK);
    return PayloadOf(p);
}

TEST(UserProtMessages, RequestsAsPacked)
{
    // The messages are filled in before the table because each case holds only a pointer to its
    // message.
    CUserProt_AddCategory add;
    add.Name = "Work";
    CUserProt_ChangeCategory change;
    change.CategoryId = G(kG1);
    change.Name = "Home";
    CUserProt_DeleteCategory del;
    del.Id = G(kG2);
    CUserProt_WakeOnLan wake;
    wake.Id = G(kG3);
    CUserProt_ChangePassword password;
    password.OldPassword = "old";
    password.NewPassword = "new-one";
    CGetSettingList settings;
    // Every setting goes out with an empty value, so the expected wire is a count of 4 followed by
    // four name/value pairs whose values are empty.
    for (const char* name : {"Custom Timestamp", "Custom Logo 1", "Custom Logo 2", "Custom Link 1"})
        settings.Settings.push_back({name, ""});
    // A null category moves the computer out of the view; its packed form spells the null GUID out
    // in full, as kZero, after a count of 1 and the computer.
    CUserProt_SetComputerCategory setOut;
    setOut.Computers = {G(kG1)};
    setOut.CategoryId = GUID_NULL;
    CUserProt_SetComputerCategory setTwo;
    setTwo.Computers = {G(kG1), G(kG2)};
    setTwo.CategoryId = G(kG3);
    CEmptyRequest empty;

    struct Case {
        const char* name;
        CProtObject* msg;
        std::vector<uint8_t> wire;
    };
    // Each case's name begins with the message type number, which shows in the failure output.
    const Case cases[] = {
        {"68 user view", &empty, {}},
        {"72 add category", &add, WireBytes().str("Work").b},
        {"74 change category", &change, WireBytes().str(kG1).str("Home").b},
        {"76 delete category", &del, WireBytes().str(kG2).b},
        {"83 wake-on-LAN", &wake, WireBytes().str(kG3).b},
        {"85 change password", &password, WireBytes().str("old").str("new-one").b},
        {"87 setting list", &settings,
         WireBytes().u32(4).str("Custom Timestamp").str("").str("Custom Logo 1").str("").str("Custom Logo 2")
             .str("").str("Custom Link 1").str("").b},
        {"89 out of the view", &setOut, WireBytes().u16(1).str(kG1).str(kZero).b},
        {"89 two computers", &setTwo, WireBytes().u16(2).str(kG1).str(kG2).str(kG3).b},
    };
    // Compares the packed bytes with the hand-written ones; the case name tells which message
    // differed.
    for (const Case& c : cases) EXPECT_EQ(Packed(*c.msg), c.wire) << c.name;
}

// One answer or event: its payload, whether it loads, and what it must hold.
struct LoadCase {
    const char* name;
    std::vector<uint8_t> payload;
    bool loads;
    // May be null; it runs only when the payload loaded.
    std::function<void()> check;
};

// Loads each case's payload into a fresh message and runs its checks.
template <class T>
void RunLoadCases(T& msg, const std::vector<LoadCase>& cases)
{
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting to a fresh T keeps fields from the previous case from passing a later check.
        msg = T();
        // The check lambdas capture the same message by reference, so they see what this load left
        // in it.
        bool ok = LoadMessage(PT_USER, c.payload, msg);
        EXPECT_EQ(ok, c.loads);
        // Also skips the check when the load was expected to fail but succeeded, since the
        // expectation above already reports that.
        if (ok && c.check) c.check();
    }
}

TEST(UserProtMessages, CategoryAndUserViewAnswers)
{
    CGetCategoryListResponse categories;
    // The payload is a u16 status, a u16 count, then a GUID and a name per category.
    RunLoadCases(categories, {
        {"65 two categories",
         WireBytes().u16(0).u16(2).str(kG1).str("Work").str(kG2).str("Home").b, true,
         [&] {
             ASSERT_EQ(categories.Entries.size(), 2u);
             EXPECT_EQ(categories.Entries[0].CategoryId, G(kG1));
             EXPECT_EQ(categories.Entries[1].Name, "Home");
         }},
    });
    CGetUserViewListResponse view;
    // Each view entry carries three GUIDs. The middle one must still parse, and a count of 3 with
    // only one entry present fails the whole answer.
    RunLoadCases(view, {
        {"69 one entry, first GUID the computer, third the category",
         WireBytes().u16(0).u16(1).str(kG1).str(kG2).str(kG3).b, true,
         [&] {
             ASSERT_EQ(view.Entries.size(), 1u);
             EXPECT_EQ(view.Entries[0].ComputerId, G(kG1));
             EXPECT_EQ(view.Entries[0].Unused, G(kG2));
             EXPECT_EQ(view.Entries[0].CategoryId, G(kG3));
         }},
        {"69 unused GUID not a GUID fails the answer",
         WireBytes().u16(0).u16(1).str(kG1).str("not-a-guid").str(kG3).b, false, nullptr},
        {"69 count beyond the entries fails", WireBytes().u16(0).u16(3).str(kG1).str(kG2).str(kG3).b, false,
         nullptr},
        {"69 refusal status", WireBytes().u16(2).u16(0).b, true, [&] { EXPECT_EQ(view.Status, 2); }},
    });
}

TEST(UserProtMessages, ComputerListAnswer)
{
    CGetComputerListResponse list;
    // status 0, n = 1, the entry
    const WireBytes entry = WireBytes().u16(0).u16(1).str(kG1).str("pc-1").str("x").u32(5);
    RunLoadCases(list, {
        {"every column", WireBytes(entry).raw(WireBytes().str("Alias").str("LIN").str("z").b).b, true,
         [&] {
             ASSERT_EQ(list.Entries.size(), 1u);
             auto& e = list.Entries[0];
             EXPECT_EQ(e.ComputerId, G(kG1));
             EXPECT_EQ(e.Name, "pc-1");
             EXPECT_EQ(e.Flags, 5u);
             EXPECT_EQ(e.Alias, "Alias");
             EXPECT_EQ(e.SoftwareEdition, "LIN");
         }},
        {"n = 0, whatever follows", WireBytes().u16(0).u16(0).raw("garbage that is no entry").b, true,
         [&] { EXPECT_TRUE(list.Entries.empty()); }},
        {"broken edition column: the column is empty, the answer stands",
         WireBytes(entry).raw(WireBytes().str("Alias").u32(0xFFFFFFFF).b).b, true,
         [&] {
             ASSERT_EQ(list.Entries.size(), 1u);
             EXPECT_EQ(list.Entries[0].Alias, "Alias");
             EXPECT_EQ(list.Entries[0].SoftwareEdition, "");
         }},
        {"broken alias column fails", WireBytes(entry).u32(0xFFFFFFFF).b, false, nullptr},
    });
}

TEST(UserProtMessages, PresenceAnswer)
{
    CGetPresenceListResponse presence;
    const WireBytes head = WireBytes().u16(0).u16(2);
    // Each entry is two GUIDs, a name and a u32 virtual IP, which is stored exactly as sent
    // (0x0500000A).
    const WireBytes entries = WireBytes().str(kG1).str(kG2).str("pc-1").u32(0x0500000A).str(kG3).str(kG2).str("pc-2").u32(
        0xFFFFFFFF);
    RunLoadCases(presence, {
        {"ends right after its entries", WireBytes(head).raw(entries.b).b, true,
         [&] {
             ASSERT_EQ(presence.Entries.size(), 2u);
             EXPECT_EQ(presence.Entries[0].ComputerId, G(kG1));
             EXPECT_EQ(presence.Entries[0].VirtualIP, 0x0500000Au);
             EXPECT_EQ(presence.Entries[1].Name, "pc-2");
             for (auto& e : presence.Entries) {
                 EXPECT_EQ(e.Alias, "");
                 EXPECT_EQ(e.SoftwareEdition, "");
             }
         }},
        {"with both columns", WireBytes(head).raw(entries.b).str("A1").str("").str("WIN").str("MAC").b, true,
         [&] {
             EXPECT_EQ(presence.Entries[0].Alias, "A1");
             EXPECT_EQ(presence.Entries[1].SoftwareEdition, "MAC");
         }},
        {"broken edition column", WireBytes(head).raw(entries.b).str("A1").str("A2").u32(0xFFFFFFFF).b, true,
         [&] {
             EXPECT_EQ(presence.Entries[1].Alias, "A2");
             EXPECT_EQ(presence.Entries[0].SoftwareEdition, "");
         }},
        {"missing second GUID", WireBytes().u16(0).u16(1).str(kG1).b, false, nullptr},
    });
}

TEST(UserProtMessages, SettingAnswer)
{
    CGetSettingResponse settings;
    // The payload is a u16 status, a u32 count, then one name/value pair per entry.
    RunLoadCases(settings, {
        {"two pairs", WireBytes().u16(0).u32(2).str("Custom Logo 1").str("a.png").str("Other").str("v").b, true,
         [&] {
             ASSERT_EQ(settings.List.Settings.size(), 2u);
             EXPECT_EQ(settings.List.Settings[0].Value, "a.png");
             EXPECT_EQ(settings.List.Settings[1].Name, "Other");
         }},
        {"count filling the payload with empty pairs", WireBytes().u16(0).u32(2).u32(0).u32(0).u32(0).u32(0).b, true,
         [&] { EXPECT_EQ(settings.List.Settings.size(), 2u); }},
        {"count the payload cannot hold", WireBytes().u16(0).u32(3).u32(0).u32(0).u32(0).u32(0).b, false, nullptr},
        {"huge count", WireBytes().u16(0).u32(0xFFFFFFFF).str("a").str("b").b, false, nullptr},
    });
}

TEST(UserProtMessages, StatusAnswerAndEvents)
{
    // A status answer is just the u16.
    CSimpleStatusResponse status;
    ASSERT_TRUE(LoadMessage(PT_USER, WireBytes().u16(3).b, status));
    EXPECT_EQ(status.Status, 3);

    CComputerConnectNotification connect;
    // The first GUID lands in Unused and the second in ComputerId, so swapped fields would fail
    // here.
    ASSERT_TRUE(LoadMessage(PT_USER, WireBytes().str(kG1).str(kG2).str("10.0.0.5").b, connect));
    EXPECT_EQ(connect.Unused, G(kG1));
    EXPECT_EQ(connect.ComputerId, G(kG2));
    EXPECT_EQ(connect.Address, "10.0.0.5");

    CComputerDisconnectNotification disconnect;
    // A disconnect without its address string still loads, leaving the address empty.
    EXPECT_TRUE(LoadMessage(PT_USER, WireBytes().str(kG1).str(kG2).b, disconnect)); // no address: empty
    EXPECT_EQ(disconnect.Address, "");

    CComputerListChangeNotification change;
    // A second GUID that does not parse fails the change notification.
    EXPECT_FALSE(LoadMessage(PT_USER, WireBytes().str(kG1).str("{bad}").str("x").b, change));
}

} // namespace
