// The command processor driven line by line through a fake object model:
// each row types a few lines and checks the state, the repaint, the calls
// made and the prompt printed afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ClientCmdInstance.h"
#include "CommandProcessor.h"
#include "ConsolePrompts.h"
#include "GuidText.h"
#include "StringFormat.h"

namespace {

// The ids differ only in Data1, and the fake prints Data1 alone. So call strings such as
// "setcategory(14,5)" name computers and categories by the n passed here.
GUID Id(uint32_t n) { return GUID{n, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}}; }

class CFakeModel : public ICommandTarget {
public:
    HRESULT Synchronize() override { return Call("sync", syncResult); }
    HRESULT GetServerComputers() override { return Call("servers", S_OK); }
    // Computer numbers are joined with no separator. "setcategory(14,5)" therefore means the list
    // {14} and category 5, and "setcategory(2,0)" means computer 2 with a category whose Data1 is
    // 0.
    HRESULT SetComputerCategory(std::vector<GUID>* computers, const GUID& category) override
    {
        std::string list;
        for (const GUID& g : *computers) list += StringPrintf("%u", g.Data1);
        return Call(StringPrintf("setcategory(%s,%u)", list.c_str(), category.Data1), changeResult);
    }
    HRESULT AddCategory(OMCategoryInfo* c) override { return Call("add(" + c->Name + ")", changeResult); }
    HRESULT ChangeCategory(OMCategoryInfo* c) override
    {
        return Call(StringPrintf("rename(%u,%s)", c->Id.Data1, c->Name.c_str()), changeResult);
    }
    HRESULT DeleteCategory(const GUID& c) override { return Call(StringPrintf("delete(%u)", c.Data1), changeResult); }
    HRESULT WakeOnLan(const GUID& c) override { return Call(StringPrintf("wake(%u)", c.Data1), wakeResult); }
    HRESULT ChangePassword(const std::string& o, const std::string& n) override
    {
        return Call("password(" + o + "," + n + ")", passwordResult);
    }
    HRESULT GetComputerIds(std::vector<GUID>* ids) override { return Ids(computers, ids); }
    HRESULT GetServerComputerIds(std::vector<GUID>* ids) override { return Ids(servers, ids); }
    // With categoryResult set to a failure, the list is refused and `ids` is left untouched. This
    // lets a test show the processor's failed-list screen.
    HRESULT GetCategoryIds(std::vector<GUID>* ids) override
    {
        if (FAILED(categoryResult)) return categoryResult;
        return Ids(categories, ids);
    }
    // Only ids in `computers` are filled in. Any other id leaves the output as it was and still
    // returns S_OK.
    HRESULT GetComputerById(const GUID& id, OMComputerInfo* c) override
    {
        for (const GUID& g : computers)
            if (g == id) {
                c->Id = id;
                c->Name = StringPrintf("pc%u", id.Data1);
            }
        return S_OK;
    }
    // Any id is accepted. Flags is 1 only for id 13, and the addcomputer list leaves out that one
    // and 2, the user's own. The choices shown are therefore srv12 as 1 and srv14 as 2.
    HRESULT GetServerComputerById(const GUID& id, OMComputerInfo* c) override
    {
        c->Id = id;
        c->Name = StringPrintf("srv%u", id.Data1);
        c->Flags = id.Data1 == 13 ? 1 : 0;
        return S_OK;
    }
    HRESULT GetCategoryById(const GUID& id, OMCategoryInfo* c) override
    {
        c->Id = id;
        c->Name = StringPrintf("cat%u", id.Data1);
        return S_OK;
    }
    HRESULT GetClientProxy(PROXY_SETTING* s) override
    {
        *s = stored;
        return S_OK;
    }
    HRESULT SetClientProxy(const PROXY_SETTING* s) override
    {
        saved.push_back(*s);
        return Call("saveproxy", proxyResult);
    }
    // Counts only the change from hidden to shown made with dropUnread. Showing input that is
    // already shown, or showing it without dropping, leaves echoBackDropping as it was.
    void SetHiddenInput(bool h, bool dropUnread) override
    {
        if (hidden && !h && dropUnread) echoBackDropping++;
        hidden = h;
    }

    // Tokens are separated by single spaces, so several calls from one line read as, for example,
    // "a b". An empty string means no request was made.
    HRESULT Call(const std::string& what, HRESULT hr)
    {
        calls += (calls.empty() ? "" : " ") + what;
        return hr;
    }
    static HRESULT Ids(const std::vector<GUID>& from, std::vector<GUID>* ids)
    {
        *ids = from;
        return S_OK;
    }

    std::vector<GUID> computers = {Id(1), Id(2)};
    std::vector<GUID> servers = {Id(2), Id(12), Id(13), Id(14)}; // 2 is the user's, 13 has flag bit 0
    std::vector<GUID> categories = {Id(5), Id(6)};
    HRESULT categoryResult = S_OK;
    HRESULT syncResult = S_OK;
    HRESULT changeResult = S_OK;
    HRESULT wakeResult = S_OK;
    HRESULT passwordResult = S_OK;
    HRESULT proxyResult = S_OK;
    PROXY_SETTING stored;
    std::vector<PROXY_SETTING> saved;
    std::string calls;
    bool hidden = false;
    int echoBackDropping = 0; // echo given back with the unread input dropped
};

// One line of the state table. `state` is the number GetState returns after `line`, and `repaint`
// is what OnInput reports for it.
struct Row {
    const char* name;
    std::vector<const char*> before; // lines typed first, each followed by a prompt
    const char* line;
    int state;
    bool repaint;
    const char* calls; // made by the line itself
    const char* prompt; // found in the prompt printed after it ("" = not looked at)
};

// The processor prints into a memory stream. Prompt hands back only what was printed since the
// previous Prompt, so each check sees the output of one typed line and its prompt.
class ProcessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetInternalMode();
        // open_memstream updates `buffer` and `size` only at fflush or fclose, which is why Prompt
        // flushes before reading them.
        out = open_memstream(&buffer, &size);
        processor = new CCommandProcessor(&model, out);
    }
    void TearDown() override
    {
        delete processor;
        fclose(out);
        free(buffer);
    }
    // Starts at `mark`, the end of the previous Prompt's text. What OnInput printed in between is
    // therefore included ahead of the new prompt. If the line printed "A" and the prompt "B", the
    // result is "AB".
    std::string Prompt()
    {
        fflush(out);
        size_t from = mark;
        processor->PrintPrompt();
        fflush(out);
        mark = size;
        return std::string(buffer + from, size - from);
    }
    bool Type(const char* line)
    {
        bool repaint = false;
        // OnInput only ever sets the flag, so a line that asks for no repaint returns false.
        processor->OnInput(line, &repaint);
        return repaint;
    }

    CFakeModel model;
    // Owned by the memory stream while it is open; TearDown frees it only after fclose.
    char* buffer = nullptr;
    size_t size = 0;
    size_t mark = 0;
    FILE* out = nullptr;
    CCommandProcessor* processor = nullptr;
};

TEST_F(ProcessorTest, StateLineTable)
{
    const Row rows[] = {
        {"unknown word", {}, "hello", 0, true, "", "Enter command: "},
        {"commands in any case", {}, "DeleteComputer", 3, true, "", "  1 pc1\n  2 pc2\n"},
        {"addcomputer asks the server at once and lists others' computers", {}, "addcomputer", 1, false, "servers",
         "  1 srv12\n  2 srv14\n"},
        {"add: computer then category", {"addcomputer", "2"}, "1", 0, false, "setcategory(14,5)", ""},
        {"add: invalid number keeps the state", {"addcomputer"}, "3", 1, true, "", ""},
        {"delete computer sends the zero category", {"deletecomputer"}, "2", 0, false, "setcategory(2,0)", ""},
        {"negative number is invalid", {"deletecomputer"}, "-1", 3, true, "", ""},
        {"create category", {"createcategory"}, "New one", 0, false, "add(New one)", ""},
        {"rename the second category", {"renamecategory", "2"}, "Renamed", 0, false, "rename(6,Renamed)", ""},
        {"delete category", {"deletecategory"}, "1", 0, false, "delete(5)", ""},
        {"delete category: invalid returns to commands without repaint", {"deletecategory"}, "9", 0, false, "", ""},
        {"wake on LAN", {"wakeonlan"}, "1", 0, true, "wake(1)", ""},
        {"cancel in a list", {"wakeonlan"}, "CANCEL", 0, true, "", "Enter command: "},
        {"quit is left to the console", {"wakeonlan"}, "quit", 19, false, "", ""},
        {"passwords equal", {"changepassword", "old", "new"}, "new", 0, true, "password(old,new)", ""},
        {"passwords differ: the typo screen", {"changepassword", "old", "new"}, "New", 18, true, "",
         "Typo in new password. Please cancel and try again.\n\nAvailable Commands: cancel, quit"},
        {"typo screen takes nothing but cancel", {"changepassword", "old", "new", "x"}, "1", 18, false, "", ""},
        {"cancel in the typo screen", {"changepassword", "old", "new", "x"}, "cancel", 0, true, "", ""},
        {"proxy: no proxy saves at once", {"setproxy"}, "1", 0, true, "saveproxy", ""},
        {"proxy: manual", {"setproxy"}, "2", 9, true, "", "[0]\n\nAvailable Commands: <1 - 3>, cancel, quit"},
        {"proxy: bad option", {"setproxy"}, "7", 8, true, "", ""},
        {"proxy: SOCKS v4 port saves", {"setproxy", "2", "2", "socks.example"}, "1081", 0, true, "saveproxy", ""},
        {"proxy: port out of range stays", {"setproxy", "2", "2", "socks.example"}, "70000", 11, true, "",
         "Port[1080]: "},
        {"proxy: port zero stays", {"setproxy", "2", "1", "h"}, "0", 11, true, "", "Port[80]: "},
        {"proxy: HTTP asks for authentication", {"setproxy", "2", "1", "h"}, "8080", 12, true, "",
         "Authentication (Y/N)[N]: "},
        {"proxy: authentication no saves", {"setproxy", "2", "1", "h", "8080"}, "n", 0, true, "saveproxy", ""},
        {"proxy: password hidden", {"setproxy", "2", "3", "h", "1080", "y"}, "user", 14, true, "", "Password: "},
        {"proxy: cancel at the password saves nothing", {"setproxy", "2", "3", "h", "1080", "y", "user"}, "cancel", 0,
         true, "", ""},
        {"proxy: password saves", {"setproxy", "2", "3", "h", "1080", "y", "user"}, "secret", 0, true, "saveproxy",
         ""},
    };
    // Each row starts from nothing: the processor is deleted before the fake it points to is
    // replaced. `mark` goes back to 0 because the new stream starts at offset 0.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        model = CFakeModel();
        mark = 0;
        SetUp();
        // As on the console, a prompt follows the start and each earlier line. A later test shows
        // that a prompt can itself make a call, such as a due synchronisation.
        Prompt();
        for (const char* line : row.before) {
            Type(line);
            Prompt();
        }
        // Calls made by the `before` lines, such as "servers" from addcomputer, are cleared so
        // only the row's own line is compared.
        model.calls.clear();
        EXPECT_EQ(Type(row.line), row.repaint);
        EXPECT_EQ(processor->GetState(), row.state);
        EXPECT_EQ(model.calls, row.calls);
        // Input must be hidden exactly in states 14 to 17. The proxy password state 14 is one of
        // them; the typo screen, 18, is not.
        EXPECT_EQ(model.hidden, row.state >= 14 && row.state <= 17);
        std::string prompt = Prompt();
        // A row with "" always passes this check, because find("") returns 0.
        EXPECT_NE(prompt.find(row.prompt), std::string::npos) << prompt;
    }
}

TEST_F(ProcessorTest, AChangeSynchronisesAtTheNextPromptAndARefusalKeepsItDue)
{
    // Creating a category makes a synchronisation due. It is tried at the next prompt, not while
    // the line is handled.
    Type("createcategory");
    Prompt();
    Type("Work");
    EXPECT_TRUE(processor->IsPending());
    model.syncResult = E_UNEXPECTED; // busy: the commands show, the synchronisation stays due
    model.calls.clear();
    EXPECT_NE(Prompt().find("Enter command: "), std::string::npos);
    EXPECT_EQ(model.calls, "sync");
    EXPECT_TRUE(processor->IsPending());
    // The proxy dialog leaves it alone.
    Type("setproxy");
    Prompt();
    // Choosing a manual proxy enters the dialog's state 9 with the synchronisation still due. No
    // attempt was recorded for it, and `calls` is only checked again after the cancel.
    Type("2");
    EXPECT_TRUE(processor->IsPending());
    Type("cancel");
    model.syncResult = S_OK;
    model.calls.clear();
    std::string prompt = Prompt();
    EXPECT_EQ(model.calls, "sync");
    // A prompt that synchronised successfully leaves out the command list. The pending flag
    // clears, so the prompt after it shows the commands again.
    EXPECT_EQ(prompt.find("Enter command: "), std::string::npos);
    EXPECT_FALSE(processor->IsPending());
    EXPECT_NE(Prompt().find("Enter command: "), std::string::npos);
}

// A request refused at once (another one outstanding, not signed in) or a
// proxy setting that cannot be saved is said above the next prompt, once; the
// console goes on at the command list.
TEST_F(ProcessorTest, RefusedRequestsAndFailedSavesAreShown)
{
    struct Case {
        const char* name;
        // A pointer to one result field of the fake, so each case chooses which request fails with
        // E_UNEXPECTED.
        HRESULT CFakeModel::*result;
        std::vector<const char*> lines;
        const char* calls;
        const char* message;
    } cases[] = {
        {"password change", &CFakeModel::passwordResult, {"changepassword", "old", "new", "new"},
         "password(old,new)", "\nPassword change failed, error 0X8000FFFF.\n\nAvailable Commands: "},
        {"wake-on-LAN", &CFakeModel::wakeResult, {"wakeonlan", "2"}, "wake(2)",
         "\nWake on LAN failed, error 0X8000FFFF.\n\nAvailable Commands: "},
        {"proxy save", &CFakeModel::proxyResult, {"setproxy", "2", "2", "socks.example", "1080"}, "saveproxy",
         "\nSaving the proxy settings failed, error 0X8000FFFF.\n\nAvailable Commands: "},
        {"no proxy save", &CFakeModel::proxyResult, {"setproxy", "1"}, "saveproxy",
         "\nSaving the proxy settings failed, error 0X8000FFFF.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        model = CFakeModel();
        // Set after the fake is replaced and before SetUp builds the processor, so the failure is
        // in place from the first line onward.
        model.*c.result = E_UNEXPECTED;
        mark = 0;
        SetUp();
        Prompt();
        // Every line but the last is typed with its prompt. The last one is typed on its own, so
        // its calls and repaint request are checked by themselves.
        for (size_t i = 0; i + 1 < c.lines.size(); i++) {
            Type(c.lines[i]);
            Prompt();
        }
        model.calls.clear();
        EXPECT_TRUE(Type(c.lines.back()));
        EXPECT_EQ(model.calls, c.calls);
        EXPECT_EQ(processor->GetState(), 0);
        std::string prompt = Prompt();
        EXPECT_NE(prompt.find(c.message), std::string::npos) << prompt;
        // A second prompt right after must not say "failed". The message is shown once and then
        // forgotten.
        EXPECT_EQ(Prompt().find("failed"), std::string::npos); // said once
    }
    // Accepted: nothing said.
    Type("wakeonlan");
    Prompt();
    Type("1");
    EXPECT_EQ(Prompt().find("failed"), std::string::npos);
}

// A state change of the console ends the dialog under way: state 0, echo back
// on, and nothing typed afterwards is taken as its answer.
TEST_F(ProcessorTest, EndDialogLeavesEveryDialog)
{
    // With no dialog under way, ending one reports false; at the start the processor is at the
    // command list.
    EXPECT_FALSE(processor->EndDialog());
    // Three dialogs cut short: the new-password step and the proxy password take hidden input, the
    // category name does not.
    for (auto lines : {std::vector<const char*>{"changepassword", "old"}, {"createcategory"},
                       {"setproxy", "2", "3", "h", "1080", "y", "user"}}) {
        for (const char* line : lines) {
            Type(line);
            Prompt();
        }
        // Read before EndDialog, because whether ending it drops unread input depends on input
        // being hidden at that moment.
        bool hidden = processor->IsHiddenInput();
        EXPECT_EQ(model.hidden, hidden);
        int dropping = model.echoBackDropping;
        EXPECT_TRUE(processor->EndDialog());
        EXPECT_EQ(processor->GetState(), 0);
        EXPECT_FALSE(model.hidden);
        // A password that never came: its unread rest goes as echo comes back.
        EXPECT_EQ(model.echoBackDropping, dropping + (hidden ? 1 : 0));
        model.calls.clear();
        // After the dialog ends, the line is taken as a command word rather than an answer, so it
        // makes no request.
        Type("secret");
        EXPECT_EQ(model.calls, "");
    }
}

// A password half typed when its dialog ends: the console holds echo off
// until that line ends; the dialog is gone all the same, and the hold alone
// decides the echo from then on.
TEST_F(ProcessorTest, HeldHiddenInputOutlivesItsDialog)
{
    Type("changepassword");
    Prompt();
    ASSERT_TRUE(model.hidden);
    // The hold keeps echo off at the fake even after the dialog ends. IsHiddenInput reports false
    // and model.hidden stays true until the hold is released.
    processor->HoldHiddenInput(true);
    EXPECT_TRUE(processor->EndDialog());
    EXPECT_EQ(processor->GetState(), 0);
    EXPECT_FALSE(processor->IsHiddenInput());
    EXPECT_TRUE(model.hidden);
    processor->HoldHiddenInput(false);
    EXPECT_FALSE(model.hidden);
    EXPECT_EQ(model.echoBackDropping, 0); // that line ended with its Enter
}

// Echo comes back with the unread input dropped only when the password never
// came; one answered (or a line "cancel" typed with its Enter) keeps what was
// typed after it.
TEST_F(ProcessorTest, EchoComesBackDroppingTheUnreadOnlyWhenThePasswordNeverCame)
{
    // The cases run one after another on the same processor without a reset, so the drop count
    // must stay at 0 across all three finished dialogs.
    struct Case {
        std::vector<const char*> lines;
        int dropping;
    } cases[] = {
        {{"changepassword", "old", "new", "new"}, 0},
        {{"changepassword", "old", "cancel"}, 0},
        {{"setproxy", "2", "1", "h", "80", "y", "user", "secret"}, 0},
    };
    for (const Case& c : cases) {
        for (const char* line : c.lines) {
            Type(line);
            Prompt();
        }
        EXPECT_FALSE(model.hidden);
        EXPECT_EQ(model.echoBackDropping, c.dropping);
    }
    Type("changepassword");
    Prompt();
    processor->HoldHiddenInput(true);
    processor->EndDialog();
    EXPECT_TRUE(model.hidden);
    processor->HoldHiddenInput(false, true); // the held line never ended
    EXPECT_FALSE(model.hidden);
    EXPECT_EQ(model.echoBackDropping, 1);
}

TEST_F(ProcessorTest, FailedAndEmptyListsAndStoredValues)
{
    // With no categories, the list screen says so, offers no "<1 - n>" range and still prints the
    // "?" line.
    model.categories.clear();
    Type("deletecategory");
    std::string prompt = Prompt();
    EXPECT_NE(prompt.find("No category available.\n"), std::string::npos);
    EXPECT_EQ(prompt.find("<1 - "), std::string::npos);
    EXPECT_NE(prompt.find("\n?\n"), std::string::npos);

    // Now the list request itself fails. The screen shows the error code as the fake returned it,
    // and typing a number leaves the processor in its list state.
    model.categoryResult = CV_HR(0x8081DB05);
    Type("cancel");
    Prompt();
    Type("renamecategory");
    prompt = Prompt();
    EXPECT_NE(prompt.find("Failed to display category list. Error = 0x8081DB05\n"), std::string::npos);
    EXPECT_NE(prompt.find("\n?\n"), std::string::npos);
    Type("1");
    EXPECT_EQ(processor->GetState(), 5); // nothing to choose

    // Stored proxy values are defaults; the stored password shows as asterisks
    // and a "%" prints as itself.
    Type("cancel");
    model.stored.Protocol = PROXY_PROTOCOL_HTTP;
    model.stored.ServerName = "px%s";
    model.stored.ServerPort = 3128;
    model.stored.Authentication = TRUE;
    model.stored.UserName = "bob";
    model.stored.Password = "hunter2";
    // Choosing manual and then the first protocol in the proxy dialog, with the stored values as
    // defaults.
    for (const char* line : {"setproxy", "2", "1"}) {
        Type(line);
        Prompt();
    }
    EXPECT_NE(Prompt().find("Server Name[px%s]: "), std::string::npos);
    // The name typed differs from the stored one. The last prompt captured is the one after the
    // user name, which asks for the password.
    for (const char* line : {"px", "3128", "y", "bob"}) {
        Type(line);
        prompt = Prompt();
    }
    EXPECT_NE(prompt.find("Password[********]: "), std::string::npos);
    EXPECT_EQ(prompt.find("hunter2"), std::string::npos);
}

// Each line starts with one letter and a space when internal, or with two spaces otherwise. "LIN"
// gives "L", an empty edition gives only the space, and "win" does not give "W". The address is
// printed low byte first and padded to 16 columns. 0 and 0xFFFFFFFF print as "(offline)", and a
// non-empty alias replaces the name.
TEST(ComputerLine, Table)
{
    struct Case {
        const char* edition;
        DWORD address;
        const char* name;
        const char* alias;
        bool internal;
        const char* expected;
    } cases[] = {
        {"LIN", 0x0500000A, "pc", "", true, "L 10.0.0.5        pc\n"},
        {"", 0x0500000A, "pc", "", true, " 10.0.0.5        pc\n"},
        {"WIN", 0, "pc", "Alias", true, "W (offline)       Alias\n"},
        {"MAC", 0xFFFFFFFF, "pc", "", false, "  (offline)       pc\n"},
        {"FBS", 0x0100A8C0, "pc", "", true, "F 192.168.0.1     pc\n"},
        {"AND", 0xFFFFFFFF, "pc", "", true, "A (offline)       pc\n"},
        {"win", 0xFFFFFFFF, "pc", "", true, "O (offline)       pc\n"},
        {"", 0xFFFFFFFF, "a\x1b[2Jb\x7f%s", "", false, "  (offline)       a?[2Jb?%s\n"},
    };
    for (const Case& c : cases) {
        OMComputerInfo computer;
        computer.SoftwareEdition = c.edition;
        computer.VirtualIP = c.address;
        computer.Name = c.name;
        computer.Alias = c.alias;
        EXPECT_EQ(FormatComputerLine(computer, c.internal), c.expected) << c.name;
    }
}

} // namespace
