// Proxy.xml: a table of files as they may be found, what a save writes, and the
// mode of the written file.
#include "ProxySettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "FinishesWithin.h"
#include "Folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "CryptoModule.h"
#include "Result.h"

namespace {

// Client() writes this id into each client record it builds, and the save tests look for it in the
// written text and count how many times it appears.
const std::string CLIENT_ID = CProxyManager::CLIENT_RECORD_ID;

// Each test gets its own temporary directory with Proxy.xml as the target path, plus helpers that
// build the XML the loader reads.
class ProxyXml : public ::testing::Test {
protected:
    void SetUp() override
    {
        CProxyManager::ReleaseInstance(); // each test starts as a new process would
        // mkdtemp fills in the six X characters in place, so the template must be a writable array
        // and not a string literal. The result points into tmpl and is copied into dir at once.
        char tmpl[] = "/tmp/cv-proxy-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/Proxy.xml";
    }
    void TearDown() override
    {
        // The instance is released again before the directory goes, so no records loaded in this
        // test outlive it.
        CProxyManager::ReleaseInstance();
        std::filesystem::remove_all(dir);
    }
    // The temporary ofstream is flushed and closed at the end of the statement, so the whole text
    // is on disk before the next call reads it.
    void Write(const std::string& text) { std::ofstream(path) << text; }
    std::string Read()
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::string Proxy(const std::string& inner) { return "<Proxy>" + inner + "</Proxy>"; }
    // Builds the XML declaration and the ProxySetting root with Version 1.0, the same header the
    // save test checks in a written file.
    static std::string File(const std::string& proxies)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<ProxySetting Version=\"1.0\">" + proxies +
               "</ProxySetting>\n";
    }
    // Puts the client Id and Name first, ahead of any other elements the caller passes.
    static std::string Client(const std::string& more)
    {
        return Proxy("<Id VALUE=\"" + CLIENT_ID + "\" /><Name VALUE=\"ProxyClient\" />" + more);
    }
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        // The search goes on one character past each match. "<Proxy>" does not match
        // "<ProxySetting Version=...>", because the '>' must follow right after "Proxy".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::string dir, path;
};

TEST_F(ProxyXml, FilesAsTheyMayBeFound)
{
    // The file holds credentials in EncryptString form, while the expected records hold the plain
    // text.
    const std::string user = CryptoModule::EncryptString("alice");
    const std::string pass = CryptoModule::EncryptString("s3cret pass");
    const std::string full = "<Protocol VALUE=\"3\" /><ServerName VALUE=\"proxy.lan\" /><ServerPort VALUE=\"1080\" />"
                             "<Authentication VALUE=\"TRUE\" /><UserName VALUE=\"" + user +
                             "\" /><Password VALUE=\"" + pass + "\" />";
    struct Case {
        const char* what;
        std::string file; // empty: no file
        HRESULT hr;
        // In the table, Protocol comes back as 0 when the port is 0, 65536 or -1, but the port
        // itself comes back as written. Only "TRUE" in any letter case sets Authentication, so "1"
        // gives FALSE. Credentials that cannot be decoded give empty strings, not a failure.
        PROXY_SETTING want;
    } cases[] = {
        {"no file", "", E_FAIL, {}},
        {"client record", File(Client(full)), S_OK, {3, "proxy.lan", 1080, TRUE, "alice", "s3cret pass"}},
        {"client record after another one",
         File(Proxy("<Id VALUE=\"other\" /><Protocol VALUE=\"4\" />") + Client(full)), S_OK,
         {3, "proxy.lan", 1080, TRUE, "alice", "s3cret pass"}},
        {"only another record", File(Proxy("<Id VALUE=\"other\" /><Protocol VALUE=\"4\" />")), E_FAIL, {}},
        {"no Proxy element", File(""), E_FAIL, {}},
        {"other root", "<Something />", E_FAIL, {}},
        {"elements missing", File(Client("<ServerName VALUE=\"h\" /><ServerPort VALUE=\"8080\" />")), S_OK,
         {0, "h", 8080, FALSE, "", ""}},
        {"elements without VALUE",
         File(Client("<Protocol /><ServerName /><ServerPort VALUE=\"3128\" /><Authentication />"
                     "<UserName /><Password />")),
         S_OK, {0, "", 3128, FALSE, "", ""}},
        {"Authentication in mixed case",
         File(Client("<Protocol VALUE=\"4\" /><ServerPort VALUE=\"3128\" /><Authentication VALUE=\"tRuE\" />")),
         S_OK, {4, "", 3128, TRUE, "", ""}},
        {"Authentication 1 is not TRUE",
         File(Client("<Protocol VALUE=\"4\" /><ServerPort VALUE=\"3128\" /><Authentication VALUE=\"1\" />")),
         S_OK, {4, "", 3128, FALSE, "", ""}},
        {"port 0", File(Client("<Protocol VALUE=\"3\" /><ServerName VALUE=\"h\" /><ServerPort VALUE=\"0\" />")),
         S_OK, {0, "h", 0, FALSE, "", ""}},
        {"port 65536",
         File(Client("<Protocol VALUE=\"2\" /><ServerName VALUE=\"h\" /><ServerPort VALUE=\"65536\" />")), S_OK,
         {0, "h", 65536, FALSE, "", ""}},
        {"negative port",
         File(Client("<Protocol VALUE=\"2\" /><ServerName VALUE=\"h\" /><ServerPort VALUE=\"-1\" />")), S_OK,
         {0, "h", -1, FALSE, "", ""}},
        {"port 65535",
         File(Client("<Protocol VALUE=\"2\" /><ServerName VALUE=\"h\" /><ServerPort VALUE=\"65535\" />")), S_OK,
         {2, "h", 65535, FALSE, "", ""}},
        {"undecodable credentials", File(Client("<UserName VALUE=\"%%%\" /><Password VALUE=\"\" />")), S_OK,
         {0, "", 0, FALSE, "", ""}},
        {"not XML", "<ProxySetting><Proxy>", E_FAIL, {}},
    };
    // Each case releases the manager and removes the file first, so records loaded by an earlier
    // case cannot answer for this one.
    for (const Case& c : cases) {
        CProxyManager::ReleaseInstance();
        std::filesystem::remove(path);
        // An empty file text leaves the path absent, which is how the "no file" case gets E_FAIL.
        if (!c.file.empty()) Write(c.file);
        PROXY_SETTING got;
        // Set beforehand so the "elements without VALUE" case shows that the reader writes an
        // empty ServerName instead of leaving the field as it was.
        got.ServerName = "untouched";
        EXPECT_EQ(ProxyModule::GetClientProxy(&got, path.c_str()), c.hr) << c.what;
        // Failing cases only check the HRESULT; the record is not compared.
        if (c.hr != S_OK) continue;
        EXPECT_EQ(got.Protocol, c.want.Protocol) << c.what;
        EXPECT_EQ(got.ServerName, c.want.ServerName) << c.what;
        EXPECT_EQ(got.ServerPort, c.want.ServerPort) << c.what;
        EXPECT_EQ(got.Authentication, c.want.Authentication) << c.what;
        EXPECT_EQ(got.UserName, c.want.UserName) << c.what;
        EXPECT_EQ(got.Password, c.want.Password) << c.what;
    }
}

TEST_F(ProxyXml, FirstSaveCreatesThePrivateFileWithTheClientRecord)
{
    PROXY_SETTING none;
    EXPECT_EQ(ProxyModule::GetClientProxy(&none, path.c_str()), E_FAIL);
    PROXY_SETTING s{PROXY_PROTOCOL_SOCKS5, "10.1.2.3", 1080, TRUE, "bob", "hunter2"};
    // No path is given here. The file checks below show that the save writes to the path given to
    // the failed GetClientProxy above.
    ASSERT_EQ(ProxyModule::SetClientProxy(&s), S_OK);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: owner read and write, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = Read();
    // rfind with start 0 can only match at position 0, so this checks that the text begins with
    // the declaration.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>", 0), 0u) << text;
    EXPECT_NE(text.find("<ProxySetting Version=\"1.0\">"), std::string::npos);
    EXPECT_EQ(Count(text, "<Proxy>"), 1u);
    EXPECT_NE(text.find("<Id VALUE=\"" + CLIENT_ID + "\" />"), std::string::npos);
    EXPECT_NE(text.find("<Name VALUE=\"ProxyClient\" />"), std::string::npos);
    EXPECT_NE(text.find("<Authentication VALUE=\"TRUE\" />"), std::string::npos);
    // Credentials only in scrambled form.
    EXPECT_EQ(text.find("bob"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    // The check relies on EncryptString giving the same output for the same input.
    EXPECT_NE(text.find("<Password VALUE=\"" + CryptoModule::EncryptString("hunter2") + "\" />"),
              std::string::npos);

    // A new process reads back what was written.
    CProxyManager::ReleaseInstance();
    PROXY_SETTING got;
    // After the release, this read must parse and decrypt the file, since the records in memory
    // are gone.
    ASSERT_EQ(ProxyModule::GetClientProxy(&got, path.c_str()), S_OK);
    EXPECT_EQ(got.UserName, "bob");
    EXPECT_EQ(got.Password, "hunter2");
    EXPECT_EQ(got.ServerName, "10.1.2.3");
    EXPECT_EQ(got.ServerPort, 1080);
    EXPECT_EQ(got.Protocol, PROXY_PROTOCOL_SOCKS5);
}

TEST_F(ProxyXml, SaveKeepsEveryOtherRecordAndReplacesTheClientValues)
{
    // Another record comes before a client record that holds old values, Protocol 2 and port 1.
    Write(File(Proxy("<Id VALUE=\"other\" /><Name VALUE=\"Keep me\" /><Protocol VALUE=\"4\" />") +
               Client("<Protocol VALUE=\"2\" /><ServerPort VALUE=\"1\" />")));
    PROXY_SETTING s{PROXY_PROTOCOL_HTTP, "proxy", 3128, FALSE, "", ""};
    ASSERT_EQ(ProxyModule::SetClientProxy(&s, path.c_str()), S_OK);
    std::string text = Read();
    // Still two records: the other one kept, and the client one replaced rather than added a
    // second time.
    EXPECT_EQ(Count(text, "<Proxy>"), 2u);
    EXPECT_NE(text.find("Keep me"), std::string::npos);
    EXPECT_LT(text.find("Keep me"), text.find(CLIENT_ID)); // file order kept
    EXPECT_EQ(Count(text, CLIENT_ID), 1u);
    EXPECT_NE(text.find("<UserName VALUE=\"\" />"), std::string::npos); // empty stays empty
    // The saved port has replaced the old value 1.
    EXPECT_NE(text.find("<ServerPort VALUE=\"3128\" />"), std::string::npos);

    // Without a client record a new one goes at the end.
    CProxyManager::ReleaseInstance();
    // The instance was released first, so this save reads the new file instead of the records left
    // in memory.
    Write(File(Proxy("<Id VALUE=\"other\" />")));
    ASSERT_EQ(ProxyModule::SetClientProxy(&s, path.c_str()), S_OK);
    text = Read();
    EXPECT_EQ(Count(text, "<Proxy>"), 2u);
    // The new client record is written after the existing one.
    EXPECT_LT(text.find("\"other\""), text.find(CLIENT_ID));
}

TEST_F(ProxyXml, RecordsStayInMemoryUntilAPathIsGiven)
{
    PROXY_SETTING s{PROXY_PROTOCOL_SOCKS4, "first", 1080, FALSE, "", ""};
    // A successful save with a path also makes that path the one the manager uses.
    ASSERT_EQ(ProxyModule::SetClientProxy(&s, path.c_str()), S_OK);
    std::filesystem::remove(path);
    PROXY_SETTING got;
    ASSERT_EQ(ProxyModule::GetClientProxy(&got), S_OK); // from memory
    EXPECT_EQ(got.ServerName, "first");
    // A broken file after a good load: the records in memory stay.
    Write("garbage <<");
    // The broken file does not replace the records loaded earlier, so the call still succeeds with
    // the old server name.
    ASSERT_EQ(ProxyModule::GetClientProxy(&got, path.c_str()), S_OK);
    EXPECT_EQ(got.ServerName, "first");
    // Loading the file directly does report the parse failure that GetClientProxy did not pass on.
    EXPECT_FALSE(ProxyModule::LoadProxySetting(path.c_str()));
    // Another file given: read from it, and saved to it from now on.
    std::string other = dir + "/Other.xml";
    std::ofstream(other) << File(Client("<Protocol VALUE=\"4\" /><ServerName VALUE=\"second\" />"
                                        "<ServerPort VALUE=\"8080\" />"));
    // A different path is read, and it becomes the target of later saves.
    ASSERT_EQ(ProxyModule::GetClientProxy(&got, other.c_str()), S_OK);
    EXPECT_EQ(got.ServerName, "second");
    s.ServerName = "third";
    // This save has no path, so it goes to Other.xml; Proxy.xml is not written.
    ASSERT_EQ(ProxyModule::SetClientProxy(&s), S_OK);
    std::ifstream in(other);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("third"), std::string::npos);
}

TEST_F(ProxyXml, FailuresAreReported)
{
    EXPECT_EQ(ProxyModule::GetClientProxy(nullptr, path.c_str()), E_INVALIDARG);
    EXPECT_EQ(ProxyModule::SetClientProxy(nullptr, path.c_str()), E_INVALIDARG);
    EXPECT_EQ(CProxyManager::PeekInstance(), nullptr); // nothing loaded for a NULL record

    // Before any good load both calls fail on an unreadable file.
    Write("not xml at all <");
    PROXY_SETTING s{PROXY_PROTOCOL_HTTP, "p", 3128, FALSE, "", ""};
    // Nothing is in memory after SetUp's release, so both the read and the save fail on the
    // unparsable file.
    EXPECT_EQ(ProxyModule::GetClientProxy(&s, path.c_str()), E_FAIL);
    EXPECT_EQ(ProxyModule::SetClientProxy(&s, path.c_str()), E_FAIL);
    EXPECT_EQ(Read(), "not xml at all <"); // not overwritten

    // A write that cannot be done is a failure, not a silent success.
    std::string nowhere = dir + "/missing/Proxy.xml";
    // The "missing" directory does not exist, so the file cannot be created.
    EXPECT_EQ(ProxyModule::SetClientProxy(&s, nowhere.c_str()), E_FAIL);
    EXPECT_FALSE(std::filesystem::exists(nowhere));
    // Nothing left behind from the temporary file.
    size_t files = 0;
    // Only Proxy.xml, still holding its unreadable text, may remain as a regular file in the
    // directory.
    for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);

    // A credential too long to be scrambled is refused, never stored empty.
    std::filesystem::remove(path);
    // A 70000-character password.
    PROXY_SETTING big{PROXY_PROTOCOL_HTTP, "p", 3128, TRUE, "user", std::string(70000, 'x')};
    EXPECT_EQ(ProxyModule::SetClientProxy(&big, path.c_str()), E_FAIL);
    // The path was removed above, so any file here would have come from this refused save.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A FIFO planted as Proxy.xml fails the load at once instead of waiting for a
// writer; a file over the size cap is refused too.
TEST_F(ProxyXml, FifoOrHugeFileFailsTheLoadWithoutHanging)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The load runs in a child with a 20-second bound. The lambda returns true only when Load
    // gives FALSE, so Passed means the load failed and did not hang.
    auto outcome = cvtest::RunInChild([&] { return CProxyManager::GetInstance()->Load(path.c_str()) == FALSE; },
                                      std::chrono::seconds(20));
    EXPECT_EQ(outcome, cvtest::ChildOutcome::Passed);
    // The FIFO is removed so that Write creates a regular file at the same path.
    unlink(path.c_str());
    // A Name of CONFIG_FILE_MAX characters plus the XML around it puts the file over
    // CONFIG_FILE_MAX bytes.
    Write(File(Client("<Name VALUE=\"" + std::string(CONFIG_FILE_MAX, 'n') + "\" />")));
    EXPECT_FALSE(CProxyManager::GetInstance()->Load(path.c_str()));
}

} // namespace
