/*
 * Checks how feature settings are read from a Feature.ini, how they are parsed and how setters
 * write them back. The settings live outside the fixture, so each test and each table row resets
 * them first. The fixture writes its text into a scratch folder and reads the "Default" section
 * from there. Later tests work on the install folder's own file under a private install root and
 * cover the size cap, a FIFO in place of the file, the setters' file format and the parsing of
 * alternate server and LAN segment values.
 */
#include "FeatureSettings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

#include "FinishesWithin.h"
#include "Folders.h"
#include "IniFile.h"
#include "PrivateInstallRoot.h"
#include "Result.h"

namespace {

using cvtest::ReadFileText;
using cvtest::WriteFileText;

// Yields the address in network byte order, the form the parsed LAN segment values are compared
// in.
DWORD Ip(const char* text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

class FeatureSettingsTest : public ::testing::Test {
protected:
    // Resetting on both ends keeps one test's values from leaking into the next.
    void SetUp() override { ResetFeatureSettings(); }
    void TearDown() override { ResetFeatureSettings(); }

    // Reads a Feature.ini with the given text from a scratch folder.
    void Read(const std::string& text)
    {
        WriteFileText(m_dir.File("Feature.ini"), text);
        // Only the section named "Default" is read; other sections in the text are ignored.
        ReadFeatureSettings(m_dir.Path(), "Default");
    }
    cvtest::TempFolder m_dir;
};

TEST_F(FeatureSettingsTest, Defaults)
{
    // The scratch folder has no Feature.ini yet, so every getter below shows its built-in default.
    ReadFeatureSettings(m_dir.Path(), "Default"); // no file: nothing changes
    EXPECT_EQ(GetFeatureSSL(), 1);
    EXPECT_EQ(GetFeatureP2P(), 1);
    EXPECT_EQ(GetFeatureEncrypt(), 1);
    EXPECT_EQ(GetFeatureCompress(), 0);
    EXPECT_EQ(GetFeatureUdpOnly(), 1);
    EXPECT_EQ(GetFeatureDNSCache(), 0);
    EXPECT_EQ(GetFeatureAuditing(), 0);
    EXPECT_EQ(GetFeatureSoSendBuf(), 2097152);
    EXPECT_EQ(GetFeatureSoRecvBuf(), 2097152);
    EXPECT_EQ(GetFeatureTunnelAliveTime(), 600);
    EXPECT_EQ(GetFeatureTunnelP2PTimerInterval(), 600000);
    EXPECT_EQ(GetFeatureMaxSignInRetryTimes(), -1);
    EXPECT_EQ(GetFeatureLangId(), 1033);
    EXPECT_EQ(GetFeatureMaxNumOfLinesPerLog(), 0);
    EXPECT_STREQ(GetFeatureNicInterfaceName(), "eth");
    EXPECT_STREQ(GetFeatureSkinName(), "Office2007.styles");
    EXPECT_STREQ(GetFeatureSkinStyle(), "NormalBlue.ini");
    EXPECT_STREQ(GetFeatureHardwareId(), "");
    EXPECT_STREQ(GetFeatureCmdOnTapInit(), "");
    EXPECT_STREQ(GetFeatureSSLCAFile(), "");
    EXPECT_STREQ(GetFeatureProxyKey(), "{5B2E9C71-3A84-4F0D-B6E2-91C7A4D83F05}");
    EXPECT_STREQ(GetFeatureDomainServiceId(), "C7E1B0A3-9F2D-4B6C-8E5A-3D1F0C9B7A62");
    EXPECT_STREQ(GetFeatureEchoServer(), "");
    EXPECT_EQ(GetStreamMethod(), STREAM_METHOD_ENCRYPT);
    EXPECT_TRUE(UseTapDevice());
    EXPECT_TRUE(UseInstallFolderFiles());
    EXPECT_FALSE(SkipServiceStartup());
    EXPECT_FALSE(GetConnectFlag());
}

TEST_F(FeatureSettingsTest, BooleanValues)
{
    struct Case {
        const char* value;
        BOOL ssl; // SSL defaults to 1
    } cases[] = {
        {"0", 0}, {"1", 1}, {"2", 1}, {"-1", 1}, {"true", 1}, {"TRUE", 1}, {"Yes", 1}, {"on", 1},
        {"false", 0}, {"No", 0}, {"OFF", 0}, {"maybe", 0}, {" 1", 1}, {"1abc", 1}, {"", 1},
        {"99999999999", 1},
    };
    for (const auto& c : cases) {
        // Reset before each row so that an empty or rejected value is compared against the default
        // rather than the previous row.
        ResetFeatureSettings();
        Read(std::string("[Default]\nSSL=") + c.value + "\n");
        EXPECT_EQ(GetFeatureSSL(), c.ssl) << "SSL=" << c.value;
    }
}

TEST_F(FeatureSettingsTest, NumberAndTextValues)
{
    std::string longText(300, 's');
    std::string longCmd = "sh -c '" + std::string(400, 'c') + " [x]'";
    // Numbers take their leading digits ("12abc" gives 12, "abc" gives 0) and skip a leading space
    // ("9"). An empty value keeps the default. Text settings are cut to 260 characters, but the
    // command line of over 400 is kept whole.
    Read("[Default]\nTunnelAliveTime=12abc\nVIPMetric=abc\nLangId=-7\nSoSendBuf=\nKeepAliveProbes= 9\n"
         "SkinName=" + longText + "\nCmdOnTapInit=" + longCmd + "\nNicInterfaceName=wlan\n"
         "SSLCAFile=/etc/cv/ca.pem\nEchoServer=echo.example.net\n");
    EXPECT_EQ(GetFeatureTunnelAliveTime(), 12);
    EXPECT_EQ(GetFeatureVIPMetric(), 0);
    EXPECT_EQ(GetFeatureLangId(), -7);
    EXPECT_EQ(GetFeatureSoSendBuf(), 2097152) << "empty value keeps the default";
    EXPECT_EQ(GetFeatureKeepAliveProbes(), 9);
    EXPECT_EQ(std::string(GetFeatureSkinName()), longText.substr(0, 260));
    EXPECT_EQ(std::string(GetFeatureCmdOnTapInit()), longCmd) << "commands are never cut";
    EXPECT_STREQ(GetFeatureNicInterfaceName(), "wlan");
    EXPECT_STREQ(GetFeatureSSLCAFile(), "/etc/cv/ca.pem");
    EXPECT_STREQ(GetFeatureEchoServer(), "echo.example.net");
}

TEST_F(FeatureSettingsTest, OnlySectionDefaultAndExactKeys)
{
    // The [Other] section is skipped, "ssl" does not match SSL, and the space before '=' makes the
    // key "P2P ", so both values stay 1.
    Read("[Other]\nSSL=0\n[Default]\nP2P = 0\nssl=0\n");
    EXPECT_EQ(GetFeatureSSL(), 1);
    EXPECT_EQ(GetFeatureP2P(), 1) << "'P2P ' is not the key P2P";
}

TEST_F(FeatureSettingsTest, StreamMethodNeverDropsEncryption)
{
    struct Case {
        const char* text;
        DWORD method;
    } cases[] = {
        {"Compress=1\nEncrypt=1\n", STREAM_METHOD_COMPRESS_ENCRYPT},
        {"Compress=1\nEncrypt=0\n", STREAM_METHOD_COMPRESS},
        {"Compress=0\nEncrypt=1\n", STREAM_METHOD_ENCRYPT},
        {"Compress=0\nEncrypt=0\nCompressEncrypt=1\n", STREAM_METHOD_COMPRESS_ENCRYPT},
        {"Compress=0\nEncrypt=0\nCompressEncrypt=0\n", STREAM_METHOD_PLAIN},
    };
    for (const auto& c : cases) {
        ResetFeatureSettings();
        Read(std::string("[Default]\n") + c.text);
        EXPECT_EQ(GetStreamMethod(), c.method) << c.text;
    }
}

TEST(ParseAltServer, Table)
{
    struct Case {
        const char* text;
        HRESULT hr;
        const char* name;
        const char* address;
        int32_t port;
    } cases[] = {
        {"10.1.2.3", S_OK, "", "10.1.2.3", 0},
        {"10.1.2.3:443", S_OK, "", "10.1.2.3", 443},
        {"backup, 10.1.2.3:443", S_OK, "backup", "10.1.2.3", 443},
        {",, backup ,, 10.1.2.3:8443 , extra", S_OK, "backup", "10.1.2.3", 8443},
        {"backup, 10.1.2.3 : 8443", S_OK, "backup", "10.1.2.3", 0}, // the comma split leaves "10.1.2.3"
        {"backup,", S_OK, "backup", "", 0},
        {"10.1.2.3:", S_OK, "", "10.1.2.3", 0},
        {"255.255.255.255", S_OK, "", "255.255.255.255", 0},
        {"backup, host:443", E_INVALIDARG, "", "", 0},
        {"host", E_INVALIDARG, "", "", 0},
        {"10.1.2", E_INVALIDARG, "", "", 0},
        {"10.1.2.3 junk", E_INVALIDARG, "", "", 0},
        {":443", E_INVALIDARG, "", "", 0},
        {"10.1.2.3:70000", E_INVALIDARG, "", "", 0},
        {"10.1.2.3:-1", E_INVALIDARG, "", "", 0},
        {"", E_INVALIDARG, "", "", 0},
    };
    for (const auto& c : cases) {
        // Sentinel values show whether a refused text leaves the outputs as they were.
        std::string name = "untouched", address = "untouched";
        int32_t port = -5;
        EXPECT_EQ(ParseAltServer(c.text, &name, &address, &port), c.hr) << c.text;
        if (c.hr == S_OK) {
            EXPECT_EQ(name, c.name) << c.text;
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_EQ(name, "untouched");
            EXPECT_EQ(port, -5);
        }
    }
    // A null text is refused before any output pointer is used.
    EXPECT_EQ(ParseAltServer(nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
}

// ---- tests on the install folder's own Feature.ini ---------------------------

const std::string kIni = "/usr/local/KestaNetworkSystems/Corvantis/Feature.ini";

// A Feature.ini over 1 MiB is refused whole (read once, never per key); one
// just under it is read.
TEST_F(FeatureSettingsTest, FileOverTheCapKeepsTheDefaults)
{
    // The header, the '#' and the newline push the file past CONFIG_FILE_MAX, and the whole file
    // is refused, so even SSL and LangId before the filler keep their defaults.
    std::string filler = "#" + std::string(CONFIG_FILE_MAX, 'x') + "\n";
    Read("[Default]\nSSL=0\nLangId=7\n" + filler);
    EXPECT_EQ(GetFeatureSSL(), 1);
    EXPECT_EQ(GetFeatureLangId(), 1033);

    // The header is 25 characters, so 25 + 1 + (CONFIG_FILE_MAX - 64) + 1 = CONFIG_FILE_MAX - 37,
    // under the cap.
    filler = "#" + std::string(CONFIG_FILE_MAX - 64, 'x') + "\n";
    Read("[Default]\nSSL=0\nLangId=7\n" + filler);
    EXPECT_EQ(GetFeatureSSL(), 0);
    EXPECT_EQ(GetFeatureLangId(), 7);
}

// A FIFO planted as Feature.ini neither hangs the load nor changes a value.
TEST_F(FeatureSettingsTest, FifoInPlaceOfTheFileKeepsTheDefaults)
{
    ASSERT_EQ(mkfifo(m_dir.File("Feature.ini").c_str(), 0600), 0);
    // Opening a FIFO with no writer can block, so the read runs in a child with a 20-second limit;
    // the child reports whether the defaults survived.
    auto outcome = cvtest::RunInChild(
        [&] {
            ReadFeatureSettings(m_dir.Path(), "Default");
            return GetFeatureSSL() == 1 && GetFeatureLangId() == 1033;
        },
        std::chrono::seconds(20));
    EXPECT_EQ(outcome, cvtest::ChildOutcome::Passed);
}

TEST_F(FeatureSettingsTest, LoadWithoutFileKeepsDefaultsAndCreatesNothing)
{
    // From here on, tests work on the fixed install path kIni and run inside a private install
    // root.
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    LoadFeatureSettings();
    EXPECT_EQ(GetFeatureSSL(), 1);
    EXPECT_FALSE(FileExists(kIni.c_str()));
}

TEST_F(FeatureSettingsTest, LoadReadsInstallFolderFile)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    WriteFileText(kIni, "[Default]\nSSL=0\nHardwareId={00000000-0000-0000-0000-000000000001}\n");
    LoadFeatureSettings();
    EXPECT_EQ(GetFeatureSSL(), 0);
    EXPECT_STREQ(GetFeatureHardwareId(), "{00000000-0000-0000-0000-000000000001}");
}

TEST_F(FeatureSettingsTest, SettersStoreAndWrite)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    SetFeatureP2P(FALSE);
    EXPECT_EQ(GetFeatureP2P(), 0);
    // A setter on an absent file creates it with mode 0644, writing each line with a leading
    // space.
    EXPECT_EQ(ReadFileText(kIni), " [Default]\n P2P=0\n");
    EXPECT_EQ(cvtest::FileMode(kIni), 0644u);

    SetFeatureUdpOnly(0x100); // low byte 0: off in memory, but not 0: "1" in the file
    EXPECT_EQ(GetFeatureUdpOnly(), 0);
    SetFeatureForceKeepSetting(TRUE);
    SetFeatureLangId(2052);
    EXPECT_EQ(GetFeatureLangId(), 2052);
    std::string longText(300, 'h');
    SetFeatureHardwareId(longText.c_str());
    // Memory keeps only the first 260 characters, while the file gets all 300.
    EXPECT_EQ(std::string(GetFeatureHardwareId()), longText.substr(0, 260));
    SetFeatureAltServer("backup, 10.0.0.1:443");
    SetFeatureSkinName("A");
    SetFeatureSkinStyle("B");
    SetFeatureSSLCAFile("/etc/ca.pem");
    SetFeatureProxyKey("{11111111-2222-3333-4444-555555555555}");
    SetFeatureDomainServiceId("X");
    EXPECT_STREQ(GetFeatureProxyKey(), "{11111111-2222-3333-4444-555555555555}");

    const std::string path = GetFeatureIniPath();
    EXPECT_EQ(CIniFile::GetValue("UdpOnly", "Default", path), "1");
    EXPECT_EQ(CIniFile::GetValue("ForceKeepSetting", "Default", path), "1");
    EXPECT_EQ(CIniFile::GetValue("LangId", "Default", path), "2052");
    EXPECT_EQ(CIniFile::GetValue("HardwareId", "Default", path), longText) << "the file keeps the whole text";
    EXPECT_EQ(CIniFile::GetValue("AltServer", "Default", path), "backup, 10.0.0.1:443");

    // Another process reads what the setters wrote.
    ResetFeatureSettings();
    // A fresh load reads UdpOnly back as 1, because the file held "1" even though memory had 0
    // after 0x100.
    LoadFeatureSettings();
    EXPECT_EQ(GetFeatureP2P(), 0);
    EXPECT_EQ(GetFeatureUdpOnly(), 1);
    EXPECT_EQ(GetFeatureLangId(), 2052);
    EXPECT_STREQ(GetFeatureSkinStyle(), "B");
    EXPECT_STREQ(GetFeatureSSLCAFile(), "/etc/ca.pem");
    EXPECT_STREQ(GetFeatureDomainServiceId(), "X");
}

TEST_F(FeatureSettingsTest, SetterKeepsOtherKeysInPlace)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    WriteFileText(kIni, "# comment\n[Default]\nSSL=1\nUdpOnly=1\n");
    SetFeatureUdpOnly(FALSE);
    SetFeatureP2P(TRUE);
    // The rewrite drops the comment line and writes the keys as P2P, SSL, UdpOnly, each line led
    // by a space.
    EXPECT_EQ(ReadFileText(kIni), " [Default]\n P2P=1\n SSL=1\n UdpOnly=0\n");
}

TEST_F(FeatureSettingsTest, LanSegments)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    DWORD kind = 99, addr = 99, count = 99, gw = 99;
    // LANSegment1 is absent, so parsing fails.
    EXPECT_EQ(ParseLanSegment(1, &kind, &addr, &count, &gw), E_INVALIDARG);
    EXPECT_TRUE(FileExists(kIni.c_str())) << "the path lookup creates the file empty";
    EXPECT_EQ(ReadFileText(kIni), "");

    struct Case {
        const char* value;
        HRESULT hr;
        DWORD kind = 0;
        const char* address = nullptr;
        DWORD maskOrCount = 0; // a count, or 0 when the mask text is given
        const char* mask = nullptr;
        const char* gateway = nullptr;
    } cases[] = {
        {"192.168.1.0/255.255.255.0, 10.0.0.5", S_OK, LAN_SEGMENT_SUBNET, "192.168.1.0", 0, "255.255.255.0", "10.0.0.5"},
        {"192.168.1.7/255.255.255.255, 10.0.0.5", S_OK, LAN_SEGMENT_SUBNET, "192.168.1.7", 0, "255.255.255.255", "10.0.0.5"},
        {"192.168.1.10-192.168.1.20, 10.0.0.5", S_OK, LAN_SEGMENT_RANGE, "192.168.1.10", 11, nullptr, "10.0.0.5"},
        {"10.0.0.7-10.0.0.7, 10.0.0.5", S_OK, LAN_SEGMENT_RANGE, "10.0.0.7", 1, nullptr, "10.0.0.5"},
        {"10.0.0.9-10.0.0.7, 10.0.0.5", S_OK, LAN_SEGMENT_RANGE, "0.0.0.0", 0, nullptr, "10.0.0.5"},
        {"10.0.1.255-10.0.2.0, 10.0.0.5", S_OK, LAN_SEGMENT_RANGE, "10.0.1.255", 2, nullptr, "10.0.0.5"},
        {"0.0.0.0-255.255.255.255, 10.0.0.5", S_OK, LAN_SEGMENT_RANGE, "0.0.0.0", 0xFFFFFFFF, nullptr, "10.0.0.5"},
        {"10.0.0.3 ,10.0.0.5", S_OK, LAN_SEGMENT_RANGE, "10.0.0.3", 1, nullptr, "10.0.0.5"},
        {"192.168.1.0/255.255.255.0", E_INVALIDARG},
        {"192.168.1.0/, 10.0.0.5", E_INVALIDARG},
        {"192.168.1.0/24, 10.0.0.5", E_INVALIDARG},
        {"10.0.0.1-, 10.0.0.5", E_INVALIDARG},
        {"host, 10.0.0.5", E_INVALIDARG},
        {"10.0.0.1, gateway", E_INVALIDARG},
        {",,,", E_INVALIDARG},
    };
    for (const auto& c : cases) {
        // Each row overwrites LANSegment1 and parses index 1 again; a refused row must leave kind
        // at its sentinel 99.
        ASSERT_TRUE(CIniFile::SetValue("LANSegment1", c.value, "Default", kIni)) << c.value;
        kind = addr = count = gw = 99;
        EXPECT_EQ(ParseLanSegment(1, &kind, &addr, &count, &gw), c.hr) << c.value;
        if (c.hr != S_OK) {
            EXPECT_EQ(kind, 99u);
            continue;
        }
        EXPECT_EQ(kind, c.kind) << c.value;
        EXPECT_EQ(addr, Ip(c.address)) << c.value;
        // For subnet rows the count output carries the mask in network byte order.
        EXPECT_EQ(count, c.mask ? Ip(c.mask) : c.maskOrCount) << c.value;
        EXPECT_EQ(gw, Ip(c.gateway)) << c.value;
    }
    // LANSegment2 was never written, so index 2 is refused.
    EXPECT_EQ(ParseLanSegment(2, &kind, &addr, &count, &gw), E_INVALIDARG) << "next index absent";
}

} // namespace
