// CIniFile: reads, changes and writes INI text files (Feature.ini, Log.ini).
// It keeps no state: every call reads the whole file anew and a change rewrites
// the whole file. No locking: two writers of one file each rewrite it, the
// later save wins (each save is atomic, so a reader sees the old or the new
// file, never a half-written one).
//
// Text form, as stored files rely on it:
// - lines are trimmed of spaces, tabs, FF, VT, CR and LF; empty lines and lines
//   beginning with '#' or ';' are dropped (so comments are lost on the next save);
// - a line beginning with '[' is a section header: the name runs up to the first
//   ']' (or to the end of the line when there is none);
// - any other line with '=' is a key record: key before the first '=', value
//   after it, neither trimmed ("SSL = 1" holds the key "SSL "), even when the
//   value holds '[' or ']' (a shell command may);
// - a line with neither, or with nothing before its '=', is skipped like a comment;
// - every line written begins with the record's comment character, a space for
//   a live record: " [Default]", " SSL=1".
// Section names and keys compare byte for byte.
#pragma once

#include <string>
#include <vector>

struct IniRecord {
    std::string Comments; // written verbatim before the record's line; empty after loading
    char CommentChar = ' '; // ' ' for a live record; another character comments the line out
    std::string Section;  // the record's section; for a header, its name
    std::string Key;      // empty for a section header
    std::string Value;    // empty for a header
};

class CIniFile {
public:
    virtual ~CIniFile() = default;

    // False when the file cannot be opened for reading, is no regular file or
    // is larger than CONFIG_FILE_MAX; records are then untouched.
    static bool Load(const std::string& file, std::vector<IniRecord>& records);
    // The records of an INI text already in memory (what Load does after reading).
    static void Parse(const std::string& data, std::vector<IniRecord>& records);
    // Writes a temporary file beside the target, flushes it, renames it over the
    // target (mode 0644). False on any write, close or rename error, or when a
    // record would not read back the same (a line break in a field, a key holding
    // '=' or beginning with '#', ';' or '[', ...); the old file then stays.
    static bool Save(const std::string& file, const std::vector<IniRecord>& records);

    static std::string GetValue(const std::string& key, const std::string& section, const std::string& file);
    static bool SetValue(const std::string& key, const std::string& value, const std::string& section,
                         const std::string& file);
    static bool Exists(const std::string& file);
    static bool Create(const std::string& file);

    // True also when the file cannot be read (kept so for the callers that test
    // before adding).
    static bool SectionExists(const std::string& section, const std::string& file);
    static bool RecordExists(const std::string& key, const std::string& section, const std::string& file);

    static std::vector<IniRecord> GetRecord(const std::string& key, const std::string& section,
                                            const std::string& file);
    static std::vector<IniRecord> GetSection(const std::string& section, const std::string& file);
    static std::vector<IniRecord> GetSections(const std::string& file);
    static std::vector<std::string> GetSectionNames(const std::string& file);
    static std::string GetContent(const std::string& file);

    static bool AddSection(const std::string& section, const std::string& file);
    static bool DeleteSection(const std::string& section, const std::string& file);
    static bool DeleteRecord(const std::string& key, const std::string& section, const std::string& file);
    static bool RenameSection(const std::string& oldName, const std::string& newName, const std::string& file);
    static bool CommentRecord(char commentChar, const std::string& key, const std::string& section,
                              const std::string& file);
    static bool UncommentRecord(const std::string& key, const std::string& section, const std::string& file);
    static bool CommentSection(char commentChar, const std::string& section, const std::string& file);
    static bool UncommentSection(const std::string& section, const std::string& file);
    static bool SetSectionComments(const std::string& comments, const std::string& section,
                                   const std::string& file);
    static bool SetRecordComments(const std::string& comments, const std::string& key,
                                  const std::string& section, const std::string& file);
    static bool Sort(const std::string& file, bool descending);
};
