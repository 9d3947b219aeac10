/*
 * Checks CIniFile's static helpers, which load a file into IniRecord entries (Section, Key, Value,
 * CommentChar), query them, and write them back through Save. Section and key names compare
 * exactly. Loading drops comments, blank lines and lines without '='. Every write rewrites the
 * whole file with a space before each line. Save refuses records that would not read back the same
 * and writes through a renamed temporary file, so a failure leaves the old content. Each test
 * works in its own temporary folder from the fixture.
 */
#include "IniFile.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PrivateInstallRoot.h"

namespace {

using cvtest::ReadFileText;
using cvtest::WriteFileText;

class IniFileTest : public ::testing::Test {
protected:
    std::string Write(const std::string& text)
    {
        WriteFileText(m_file, text);
        return m_file;
    }
    cvtest::TempFolder m_dir;
    // This member is declared after m_dir because members are built in declaration order; above
    // m_dir it would use an unbuilt folder.
    std::string m_file = m_dir.File("Test.ini");
};

TEST_F(IniFileTest, ReadsKeysExactlyAsWritten)
{
    // "SSL = 2" gives key "SSL " and value " 2": the line is split at '=' with no trimming around
    // it.
    Write("[Default]\nSSL=1\nSSL = 2\n[default]\nP2P=0\n");
    EXPECT_EQ(CIniFile::GetValue("SSL", "Default", m_file), "1");
    EXPECT_EQ(CIniFile::GetValue("SSL ", "Default", m_file), " 2");
    EXPECT_EQ(CIniFile::GetValue("P2P", "Default", m_file), "") << "section names compare case-sensitively";
    EXPECT_EQ(CIniFile::GetValue("P2P", "default", m_file), "0");
}

TEST_F(IniFileTest, LineEndingsCommentsAndBlankLines)
{
    // Shows that line ends are trimmed, including CR and the tab and spaces around the header.
    // Indented '#' and ';' lines are dropped, and the form-feed line counts as blank. The header
    // becomes a record with an empty key, so there are four records.
    Write("\r\n# comment\r\n  ; other\r\n\t[Default]  \r\nA=1\r\n\f\nB=two words \r\nC=last");
    std::vector<IniRecord> r;
    ASSERT_TRUE(CIniFile::Load(m_file, r));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].Section, "Default");
    EXPECT_EQ(r[0].Key, "");
    EXPECT_EQ(r[1].Value, "1");
    EXPECT_EQ(r[2].Value, "two words");
    EXPECT_EQ(r[3].Key, "C");
    EXPECT_EQ(r[3].Value, "last") << "the last line counts without a newline";
    for (const auto& x : r) EXPECT_EQ(x.CommentChar, ' ');
}

TEST_F(IniFileTest, NulBytesAreDroppedAndLongLinesKept)
{
    std::string longValue(100000, 'v');
    // The explicit length of 10 keeps the embedded NUL in the text; loading drops it, turning
    // "a\0b" into "ab". The 100000-character value shows there is no line-length limit.
    Write(std::string("[S]\nK=a\0b\n", 10) + "L=" + longValue + "\n");
    EXPECT_EQ(CIniFile::GetValue("K", "S", m_file), "ab");
    EXPECT_EQ(CIniFile::GetValue("L", "S", m_file), longValue);
}

TEST_F(IniFileTest, KeysBeforeFirstHeaderAreInEmptySection)
{
    // Keys before any header belong to the section named "".
    Write("Top=1\n[Default]\nA=2\n");
    EXPECT_EQ(CIniFile::GetValue("Top", "", m_file), "1");
    EXPECT_EQ(CIniFile::GetValue("A", "Default", m_file), "2");
}

TEST_F(IniFileTest, BracketsInValuesAndStrayLines)
{
    // A shell command may hold '[' and ']'; it stays a key of the current
    // section. A stray line is skipped, a header without ']' keeps the rest.
    Write("[Default]\nCmdOnTapInit=test -e /x && [ -d /y ] && echo ]\nabc\nAfter=1\n[Broken\nK=v\n[x]y]\nZ=1\n");
    EXPECT_EQ(CIniFile::GetValue("CmdOnTapInit", "Default", m_file), "test -e /x && [ -d /y ] && echo ]");
    EXPECT_EQ(CIniFile::GetValue("After", "Default", m_file), "1");
    EXPECT_EQ(CIniFile::GetValue("K", "Broken", m_file), "v");
    EXPECT_EQ(CIniFile::GetValue("Z", "x", m_file), "1");
    EXPECT_EQ(CIniFile::GetSectionNames(m_file), (std::vector<std::string>{"Default", "Broken", "x"}));

    // Saving never turns the stray line into a " []" header.
    ASSERT_TRUE(CIniFile::SetValue("After", "2", "Default", m_file));
    // The stray "abc" line was dropped on load, so saving writes no empty header for it.
    EXPECT_EQ(ReadFileText(m_file).find("[]"), std::string::npos);
    EXPECT_EQ(CIniFile::GetValue("CmdOnTapInit", "Default", m_file), "test -e /x && [ -d /y ] && echo ]");
}

TEST_F(IniFileTest, OddHeaderShapesNeverCrash)
{
    Write("[\n[]\n]\n[[[\n=\n=v\n[a=b]\nk=v\n");
    std::vector<IniRecord> r;
    ASSERT_TRUE(CIniFile::Load(m_file, r));
    // "]", "=" and "=v" are skipped; the rest are headers and one key.
    ASSERT_EQ(r.size(), 5u);
    // "[" and "[]" both give an empty name and "[[[" gives "[["; the key "k" belongs to the last
    // header.
    EXPECT_EQ(CIniFile::GetSectionNames(m_file), (std::vector<std::string>{"", "", "[[", "a=b"}));
    EXPECT_EQ(CIniFile::GetValue("k", "a=b", m_file), "v");
}

TEST_F(IniFileTest, SetValueRewritesWithLeadingSpacesAndDropsComments)
{
    Write("# keep me?\n[Default]\nSSL=1\n; gone\nP2P=1\n");
    ASSERT_TRUE(CIniFile::SetValue("SSL", "0", "Default", m_file));
    // SetValue loads, changes and saves the whole file: comments are lost, and each line gets a
    // leading space that reading trims again.
    EXPECT_EQ(ReadFileText(m_file), " [Default]\n SSL=0\n P2P=1\n");
    ASSERT_TRUE(CIniFile::SetValue("SSL", "1", "Default", m_file));
    EXPECT_EQ(ReadFileText(m_file), " [Default]\n SSL=1\n P2P=1\n");
}

TEST_F(IniFileTest, SetValuePlacesNewKeysAndSections)
{
    Write("[A]\nx=1\n[B]\ny=2\n");
    ASSERT_TRUE(CIniFile::SetValue("new", "n", "B", m_file));
    ASSERT_TRUE(CIniFile::SetValue("k", "v", "C", m_file));
    // A new key is inserted right after its section's header, ahead of existing keys; a new
    // section is appended at the end.
    EXPECT_EQ(ReadFileText(m_file), " [A]\n x=1\n [B]\n new=n\n y=2\n [C]\n k=v\n");
}

TEST_F(IniFileTest, DuplicateKeysFirstWins)
{
    Write("[S]\nk=1\nk=2\n");
    EXPECT_EQ(CIniFile::GetValue("k", "S", m_file), "1");
    ASSERT_TRUE(CIniFile::SetValue("k", "9", "S", m_file));
    // Only the first duplicate is changed; the second is written back unchanged.
    EXPECT_EQ(ReadFileText(m_file), " [S]\n k=9\n k=2\n");
}

TEST_F(IniFileTest, WrittenFilesReadBackTheSame)
{
    Write("");
    // A trailing space in a key and a leading space in a value survive, because reading trims only
    // the line's ends.
    ASSERT_TRUE(CIniFile::SetValue("Key ", " value with [brackets] and = signs", "Sec tion", m_file));
    ASSERT_TRUE(CIniFile::SetValue("Cmd", "ls [x]", "Sec tion", m_file));
    std::vector<IniRecord> first, second;
    ASSERT_TRUE(CIniFile::Load(m_file, first));
    // Load, Save, Load must give the same records, so Save's output is stable.
    ASSERT_TRUE(CIniFile::Save(m_file, first));
    ASSERT_TRUE(CIniFile::Load(m_file, second));
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); i++) {
        EXPECT_EQ(first[i].Section, second[i].Section);
        EXPECT_EQ(first[i].Key, second[i].Key);
        EXPECT_EQ(first[i].Value, second[i].Value);
    }
    EXPECT_EQ(CIniFile::GetValue("Key ", "Sec tion", m_file), " value with [brackets] and = signs");
}

TEST_F(IniFileTest, SaveRefusesRecordsThatWouldNotReadBack)
{
    Write("[Default]\nSSL=1\n");
    const std::string before = ReadFileText(m_file);
    // Each refused record would read back differently: as an extra line, a comment, a header,
    // trimmed text, or a different section name.
    struct Case {
        const char* key;
        const char* value;
        const char* section;
    } cases[] = {
        {"SSL", "1\nP2P=0", "Default"}, // a value planting a second line
        {"SSL", "1\r", "Default"},
        {"A=B", "1", "Default"},        // '=' in the key
        {"#A", "1", "Default"},         // reads back as a comment
        {";A", "1", "Default"},
        {"[A", "1", "Default"},         // reads back as a header
        {" A", "1", "Default"},         // leading space trimmed on reading
        {"A", "1 ", "Default"},         // trailing space trimmed on reading
        {"A", "1", "De]fault"},         // ']' in a new section name
        {"A", "1", "De\nfault"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(CIniFile::SetValue(c.key, c.value, c.section, m_file)) << c.key << "=" << c.value;
        // The file stays byte-identical, so the refusal happens before anything is written.
        EXPECT_EQ(ReadFileText(m_file), before);
    }
}

TEST_F(IniFileTest, UnreadableFile)
{
    std::string missing = m_dir.File("missing.ini");
    // Starting with one record shows that a failed Load leaves the output vector untouched.
    std::vector<IniRecord> r(1);
    EXPECT_FALSE(CIniFile::Load(missing, r));
    EXPECT_EQ(r.size(), 1u) << "records untouched";
    EXPECT_FALSE(CIniFile::Exists(missing));
    EXPECT_EQ(CIniFile::GetValue("a", "b", missing), "");
    // SetValue does not create a missing file; FileMode then confirms no file appeared.
    EXPECT_FALSE(CIniFile::SetValue("a", "1", "b", missing));
    EXPECT_FALSE(cvtest::FileMode(missing)) << "nothing written";
    EXPECT_TRUE(CIniFile::SectionExists("b", missing));
    EXPECT_TRUE(CIniFile::RecordExists("a", "b", missing));
    EXPECT_TRUE(CIniFile::GetSections(missing).empty());
    EXPECT_EQ(CIniFile::GetContent(missing), "");
    EXPECT_FALSE(CIniFile::Load(m_dir.Path(), r)) << "a folder is not an INI file";
}

TEST_F(IniFileTest, SaveIsAtomicAndReportsFailures)
{
    ASSERT_TRUE(CIniFile::Create(m_file));
    EXPECT_EQ(ReadFileText(m_file), "");
    // Create makes an empty file with mode 0644.
    EXPECT_EQ(cvtest::FileMode(m_file), 0644u);
    EXPECT_TRUE(CIniFile::Exists(m_file));

    Write("[A]\nx=1\n");
    ASSERT_TRUE(CIniFile::Create(m_file)) << "Create empties an existing file";
    EXPECT_EQ(ReadFileText(m_file), "");

    // Missing folder: no file, false.
    EXPECT_FALSE(CIniFile::Save(m_dir.File("no/such/dir.ini"), {}));
    // Target is a folder: the rename fails, false, and no temporary file stays.
    std::string folder = m_dir.File("sub");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_FALSE(CIniFile::Save(folder, {}));
    // Only the two original entries remain after the failed rename, so the temporary file was
    // removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.Path()), {}), 2) << "Test.ini and sub only";
    // Never renames over something that is not a file.
    std::string fifo = m_dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(CIniFile::Save(fifo, {}));
    struct stat st;
    // lstat shows the FIFO is still in place and was not replaced by a regular file.
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A full disk: the write fails and the old content stays. Needs a tiny tmpfs,
// so it runs in the private mount namespace of the install-root tests.
TEST_F(IniFileTest, FullDiskKeepsOldContent)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    std::string small = std::string(cvtest::kInstallFolder) + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    // An 8 KiB tmpfs makes the 64 KiB value below overflow the disk.
    ASSERT_EQ(mount("cvsmall", small.c_str(), "tmpfs", 0, "size=8k"), 0) << strerror(errno);
    std::string file = small + "/Feature.ini";
    // The comma expression creates the empty file first, because SetValue fails on a missing file.
    ASSERT_TRUE(CIniFile::SetValue("SSL", "1", "Default", (WriteFileText(file, ""), file)));
    const std::string before = ReadFileText(file);
    EXPECT_FALSE(CIniFile::SetValue("Big", std::string(64 * 1024, 'b'), "Default", file));
    EXPECT_EQ(ReadFileText(file), before);
    // The only entry left is Feature.ini, so the temporary file was removed after the failed
    // write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(small), {}), 1) << "no temporary file left";
    umount(small.c_str());
}

TEST_F(IniFileTest, QueriesAndContent)
{
    Write("top=0\n[A]\nx=1\ny=2\n[B]\nz=3\n");
    EXPECT_TRUE(CIniFile::SectionExists("A", m_file));
    EXPECT_FALSE(CIniFile::SectionExists("C", m_file));
    EXPECT_TRUE(CIniFile::RecordExists("y", "A", m_file));
    EXPECT_FALSE(CIniFile::RecordExists("y", "B", m_file));
    auto rec = CIniFile::GetRecord("z", "B", m_file);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].Value, "3");
    EXPECT_TRUE(CIniFile::GetRecord("q", "B", m_file).empty());
    auto sec = CIniFile::GetSection("A", m_file);
    ASSERT_EQ(sec.size(), 2u);
    EXPECT_EQ(sec[0].Key, "x");
    EXPECT_EQ(sec[1].Key, "y");
    // The sectionless "top" key does not count as a section.
    EXPECT_EQ(CIniFile::GetSections(m_file).size(), 2u);
    // GetContent rebuilds the text from the records, without the leading spaces Save adds.
    EXPECT_EQ(CIniFile::GetContent(m_file), "top=0\n[A]\nx=1\ny=2\n[B]\nz=3\n");
}

TEST_F(IniFileTest, SectionOperations)
{
    Write("[A]\nx=1\n[B]\ny=2\n");
    ASSERT_TRUE(CIniFile::AddSection("A", m_file));
    // After AddSection the file holds "A" twice; DeleteSection then removes every "A" section
    // together with its keys.
    EXPECT_EQ(ReadFileText(m_file), " [A]\n x=1\n [B]\n y=2\n [A]\n") << "appended without looking";
    ASSERT_TRUE(CIniFile::DeleteSection("A", m_file));
    EXPECT_EQ(ReadFileText(m_file), " [B]\n y=2\n");
    ASSERT_TRUE(CIniFile::DeleteSection("None", m_file)) << "saves even when none matched";
    ASSERT_TRUE(CIniFile::RenameSection("B", "C", m_file));
    EXPECT_EQ(CIniFile::GetValue("y", "C", m_file), "2");
    // DeleteRecord returns false when no such key exists.
    EXPECT_FALSE(CIniFile::DeleteRecord("q", "C", m_file));
    ASSERT_TRUE(CIniFile::DeleteRecord("y", "C", m_file));
    // Deleting the last key keeps the section's header.
    EXPECT_EQ(ReadFileText(m_file), " [C]\n");
}

TEST_F(IniFileTest, CommentingRecordsAndSections)
{
    Write("[A]\nx=1\ny=2\n[B]\nz=3\n");
    ASSERT_TRUE(CIniFile::CommentRecord('#', "x", "A", m_file));
    // The comment character takes the place of the leading space.
    EXPECT_EQ(ReadFileText(m_file), " [A]\n#x=1\n y=2\n [B]\n z=3\n");
    // The commented line is a comment on the next load.
    EXPECT_EQ(CIniFile::GetValue("x", "A", m_file), "");
    // The commented line was dropped on reload, so UncommentRecord finds no record.
    EXPECT_FALSE(CIniFile::UncommentRecord("x", "A", m_file));
    EXPECT_FALSE(CIniFile::CommentRecord(';', "q", "A", m_file));

    ASSERT_TRUE(CIniFile::CommentSection(';', "B", m_file));
    // The header and each of its keys are commented, and GetContent leaves out commented records.
    EXPECT_EQ(ReadFileText(m_file), " [A]\n y=2\n;[B]\n;z=3\n");
    EXPECT_EQ(CIniFile::GetContent(m_file), "[A]\ny=2\n");
    ASSERT_TRUE(CIniFile::UncommentSection("A", m_file));
}

TEST_F(IniFileTest, CommentTexts)
{
    Write("[A]\nx=1\n");
    ASSERT_TRUE(CIniFile::SetSectionComments("# about A", "A", m_file));
    // The section comment is written on its own line before the header.
    EXPECT_EQ(ReadFileText(m_file), "# about A\n [A]\n x=1\n");
    // Comments are dropped on the next load, so set again with a record comment.
    ASSERT_TRUE(CIniFile::SetRecordComments("; about x\n", "x", "A", m_file));
    EXPECT_EQ(ReadFileText(m_file), " [A]\n; about x\n x=1\n") << "no second line end";
    EXPECT_FALSE(CIniFile::SetSectionComments("#c", "None", m_file));
    EXPECT_FALSE(CIniFile::SetRecordComments("#c", "q", "A", m_file));
    // A comment text not starting with '#' or ';' reads back as a record.
    ASSERT_TRUE(CIniFile::SetRecordComments("k=v", "x", "A", m_file));
    EXPECT_EQ(CIniFile::GetValue("k", "A", m_file), "v");
}

TEST_F(IniFileTest, SortOrdersSectionsAndKeys)
{
    Write("lost=1\n[B]\nb=2\na=1\n[A]\nz=9\ny=8\n");
    ASSERT_TRUE(CIniFile::Sort(m_file, false));
    // Sorting drops records that come before the first header, such as "lost=1".
    EXPECT_EQ(ReadFileText(m_file), " [A]\n y=8\n z=9\n [B]\n a=1\n b=2\n");
    ASSERT_TRUE(CIniFile::Sort(m_file, true));
    // Passing true sorts sections and keys in descending order.
    EXPECT_EQ(ReadFileText(m_file), " [B]\n b=2\n a=1\n [A]\n z=9\n y=8\n");
    Write("k=1\n");
    // With no header, Sort fails and leaves the file unchanged.
    EXPECT_FALSE(CIniFile::Sort(m_file, false)) << "no header";
    EXPECT_EQ(ReadFileText(m_file), "k=1\n");
}

} // namespace
