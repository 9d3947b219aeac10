/*
 * Parses INI text into a flat vector of IniRecord, where a section header is a record with an
 * empty key and each key record carries the name of the section above it; Save turns the vector
 * back into lines and hands them to WriteFileAtomically. Every public call reads the file with
 * Load, searches or changes the vector, and writes it again through Modify, so nothing is kept
 * between calls and each change rewrites the whole file. Writable guards Save: a single record
 * that would not read back the same fails the whole save and leaves the old file. Lookups take the
 * first record whose section and key match byte for byte.
 */
#include "IniFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Folders.h"
#include "Result.h"

namespace {

const char kTrimChars[] = " \t\f\v\n\r";

// The c != 0 test is needed because strchr also finds the string's terminating zero, so
// strchr(kTrimChars, 0) is not null.
bool IsTrimChar(char c) { return c != 0 && strchr(kTrimChars, c) != nullptr; }

// Strips kTrimChars from both ends: " a=b \r" gives b = 1, e = 3 and returns "a=b"; a string made
// only of them gives "".
std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(kTrimChars);
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(kTrimChars);
    return s.substr(b, e - b + 1);
}

// The explicit length 3 keeps the zero byte in the set; built from the plain literal, the string
// would stop before it.
bool HasLineBreak(const std::string& s) { return s.find_first_of(std::string("\n\r\0", 3)) != std::string::npos; }

// True when the record's line, once written, reads back as the same record.
// Anything else would let a value plant further lines or keys in the file.
bool Writable(const IniRecord& r)
{
    // The comment character begins the written line; a line break would split it, and a zero byte
    // is removed by Parse, so neither reads back.
    if (r.CommentChar == '\n' || r.CommentChar == '\r' || r.CommentChar == 0) return false;
    if (HasLineBreak(r.Section) || HasLineBreak(r.Key) || HasLineBreak(r.Value)) return false;
    // A header name holding ']' would be cut on reload: "a]b" reads back as "a".
    if (r.Key.empty()) return r.Section.find(']') == std::string::npos;
    char first = r.Key[0];
    // Parse trims the line, so a leading blank would be lost; a leading '#' or ';' would make the
    // line a comment, and '[' would make it a header.
    if (IsTrimChar(first) || first == '#' || first == ';' || first == '[') return false;
    // Parse splits at the first '=', so "a=b" as a key would come back as key "a" with "b=" at the
    // front of the value.
    if (r.Key.find('=') != std::string::npos) return false;
    // Only the value's end matters: Parse trims the line's end, which is the value's end.
    if (!r.Value.empty() && IsTrimChar(r.Value.back())) return false;
    return true;
}

// The pointer is valid only until the vector is changed; an empty key can match a header record.
IniRecord* FindRecord(std::vector<IniRecord>& records, const std::string& key, const std::string& section)
{
    for (auto& r : records)
        if (r.Section == section && r.Key == key) return &r;
    return nullptr;
}

IniRecord* FindHeader(std::vector<IniRecord>& records, const std::string& section)
{
    for (auto& r : records)
        if (r.Key.empty() && r.Section == section) return &r;
    return nullptr;
}

IniRecord MakeRecord(const std::string& section, const std::string& key, const std::string& value)
{
    IniRecord r;
    r.Section = section;
    r.Key = key;
    r.Value = value;
    return r;
}

// A comment text of two or more characters gets a line end, so the record's
// own line starts on a line of its own; a text that already ends in one is
// left as it is.
std::string CommentText(const std::string& comments)
{
    // "# note" becomes "# note\n"; a one-character text gets no line end and so stays on the
    // record's own line.
    if (comments.size() >= 2 && comments.back() != '\n') return comments + "\n";
    return comments;
}

// Load, apply a change that reports whether it applies, save.
template <typename Change>
bool Modify(const std::string& file, Change change)
{
    std::vector<IniRecord> records;
    // A missing or unreadable file fails every change; Create makes an empty file first.
    if (!CIniFile::Load(file, records)) return false;
    // A change that reports false saves nothing, so the file stays as it was.
    if (!change(records)) return false;
    return CIniFile::Save(file, records);
}

} // namespace

bool CIniFile::Load(const std::string& file, std::vector<IniRecord>& records)
{
    std::string data;
    if (FAILED(ReadRegularFile(file, CONFIG_FILE_MAX, data))) return false;
    Parse(data, records);
    return true;
}

void CIniFile::Parse(const std::string& data, std::vector<IniRecord>& records)
{
    records.clear();

    std::string current; // the section that key records belong to
    size_t pos = 0;
    while (pos < data.size()) {
        // When the last line has no '\n', end is data.size() and pos becomes size + 1, which ends
        // the loop; a CR from CRLF is left for Trim.
        size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        std::string line = data.substr(pos, end - pos);
        pos = end + 1;
        line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
        line = Trim(line);
        // A record saved with '#' or ';' as its comment character is dropped here on the next
        // load, together with its key.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;

        if (line[0] == '[') {
            // A header: the name runs to the first ']', or to the end of the line
            // when there is none.
            std::string name = line.substr(1);
            size_t close = name.find(']');
            // "[Main] x" gives "Main"; "[Main" gives "Main" too.
            if (close != std::string::npos) name.erase(close);
            current = name;
            // Repeated headers are kept as separate records, and the keys under each carry the
            // same section name.
            records.push_back(MakeRecord(name, "", ""));
            continue;
        }
        size_t eq = line.find('=');
        // Neither header nor key: skipped like a comment. An empty key ("=v") is
        // skipped too: as a record it would be a phantom header of the section.
        if (eq == std::string::npos || eq == 0) continue;
        // "SSL = 1" gives the key "SSL " and the value " 1".
        records.push_back(MakeRecord(current, line.substr(0, eq), line.substr(eq + 1)));
    }
}

bool CIniFile::Save(const std::string& file, const std::vector<IniRecord>& records)
{
    std::string data;
    for (const auto& r : records) {
        // Every record is checked before anything is written, so one bad record leaves the file
        // untouched.
        if (!Writable(r)) return false;
        data += r.Comments;
        // A live record gets a leading space, which Parse trims away on reload.
        data += r.CommentChar;
        if (r.Key.empty()) {
            data += '[';
            data += r.Section;
            data += "]\n";
        } else {
            data += r.Key;
            data += '=';
            data += r.Value;
            data += '\n';
        }
    }

    // 0644 has group and other bits, so an existing file keeps its own mode and owner; the mode
    // applies only to a new file.
    return WriteFileAtomically(file, data.data(), data.size(), 0644);
}

std::string CIniFile::GetValue(const std::string& key, const std::string& section, const std::string& file)
{
    std::vector<IniRecord> records;
    // A missing key and an unreadable file both give "", which callers cannot tell apart.
    if (!Load(file, records)) return std::string();
    IniRecord* r = FindRecord(records, key, section);
    return r ? r->Value : std::string();
}

bool CIniFile::SetValue(const std::string& key, const std::string& value, const std::string& section,
                        const std::string& file)
{
    return Modify(file, [&](std::vector<IniRecord>& records) {
        // Only the first match changes; a later duplicate keeps its old value.
        if (IniRecord* r = FindRecord(records, key, section)) {
            r->Value = value;
            return true;
        }
        // A new key goes right after the first record of its section (normally
        // the header), ahead of the keys already there; without the section, a
        // header and the key are appended.
        auto first = std::find_if(records.begin(), records.end(),
                                  [&](const IniRecord& r) { return r.Section == section; });
        // With "[A] x=1", adding y gives "[A] y=… x=1". A missing section "" is added as a header
        // written " []".
        if (first != records.end()) {
            records.insert(first + 1, MakeRecord(section, key, value));
        } else {
            records.push_back(MakeRecord(section, "", ""));
            records.push_back(MakeRecord(section, key, value));
        }
        return true;
    });
}

// An oversized or non-regular file counts as absent here, since only a successful Load gives true.
bool CIniFile::Exists(const std::string& file)
{
    std::vector<IniRecord> records;
    return Load(file, records);
}

// An existing file is replaced by an empty one.
bool CIniFile::Create(const std::string& file) { return Save(file, {}); }

bool CIniFile::SectionExists(const std::string& section, const std::string& file)
{
    std::vector<IniRecord> records;
    // Unreadable counts as present, unlike Exists.
    if (!Load(file, records)) return true;
    return std::any_of(records.begin(), records.end(), [&](const IniRecord& r) { return r.Section == section; });
}

bool CIniFile::RecordExists(const std::string& key, const std::string& section, const std::string& file)
{
    std::vector<IniRecord> records;
    if (!Load(file, records)) return true;
    return FindRecord(records, key, section) != nullptr;
}

std::vector<IniRecord> CIniFile::GetRecord(const std::string& key, const std::string& section,
                                           const std::string& file)
{
    std::vector<IniRecord> records, out;
    if (!Load(file, records)) return out;
    if (IniRecord* r = FindRecord(records, key, section)) out.push_back(*r);
    return out;
}

std::vector<IniRecord> CIniFile::GetSection(const std::string& section, const std::string& file)
{
    std::vector<IniRecord> records, out;
    if (!Load(file, records)) return out;
    for (const auto& r : records)
        if (!r.Key.empty() && r.Section == section) out.push_back(r);
    return out;
}

std::vector<IniRecord> CIniFile::GetSections(const std::string& file)
{
    std::vector<IniRecord> records, out;
    if (!Load(file, records)) return out;
    // Each header record is returned, so a repeated header appears more than once.
    for (const auto& r : records)
        if (r.Key.empty()) out.push_back(r);
    return out;
}

std::vector<std::string> CIniFile::GetSectionNames(const std::string& file)
{
    std::vector<std::string> out;
    for (const auto& r : GetSections(file)) out.push_back(r.Section);
    return out;
}

std::string CIniFile::GetContent(const std::string& file)
{
    std::vector<IniRecord> records;
    std::string out;
    if (!Load(file, records)) return out;
    for (const auto& r : records) {
        out += r.Comments;
        // Unlike Save, a live record's space is left out: " SSL=1" is shown as "SSL=1".
        if (r.CommentChar != ' ') out += r.CommentChar;
        if (r.Key.empty()) out += "[" + r.Section + "]";
        else out += r.Key + "=" + r.Value;
        out += "\n";
    }
    return out;
}

bool CIniFile::AddSection(const std::string& section, const std::string& file)
{
    return Modify(file, [&](std::vector<IniRecord>& records) {
        // No test for an existing section: adding "A" twice writes two "[A]" headers.
        records.push_back(MakeRecord(section, "", ""));
        return true;
    });
}

bool CIniFile::DeleteSection(const std::string& section, const std::string& file)
{
    return Modify(file, [&](std::vector<IniRecord>& records) {
        // Removes the header and every key of the section; an absent section still saves and
        // returns true.
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [&](const IniRecord& r) { return r.Section == section; }),
                      records.end());
        return true;
    });
}

bool CIniFile::DeleteRecord(const std::string& key, const std::string& section, const std::string& file)
{
    return Modify(file, [&](std::vector<IniRecord>& records) {
        IniRecord* r = FindRecord(records, key, section);
        if (!r) return false;
        // The pointer is turned back into an index, as erase needs an iterator.
        records.erase(records.begin() + (r - records.data()));
        return true;
    });
}

bool CIniFile::RenameSection(const std::string& oldName, const std::string& newName, const std::string& file)
{
    return Modify(file, [&](std::vector<IniRecord>& records) {
        for (auto& r : records)
            if (r.Section == oldName) r.Section = newName;
        return true;
    });
}

bool CIniFile::CommentRecord(char commentChar, const std::string& key, const std::string& section,
                             const std::string& file)
{
    return Modify(file, [&](std::vector<IniRecord>& records) {
        IniRecord* r = FindRecord(records, key, section);
        if (!r) return false;
        // A '\n', '\r' or zero here makes Save refuse the file, so the call returns false.
        r->CommentChar = commentChar;
        return true;
    });
}

bool CIniFile::UncommentRecord(const std::string& key, const std::string& section, const std::string& file)
{
    return CommentRecord(' ', key, section, file);
}

bool CIniFile::CommentSection(char commentChar, const std::string& section, const std::string& file)
{
    return Modify(file, [&](std::vector<IniRecord>& records) {
        for (auto& r : records)
            if (r.Section == section) r.CommentChar = commentChar;
        return true;
    });
}

bool CIniFile::UncommentSection(const std::string& section, const std::string& file)
{
    return CommentSection(' ', section, file);
}

bool CIniFile::SetSectionComments(const std::string& comments, const std::string& section,
                                  const std::string& file)
{
    return Modify(file, [&](std::vector<IniRecord>& records) {
        IniRecord* r = FindHeader(records, section);
        if (!r) return false;
        r->Comments = CommentText(comments);
        return true;
    });
}

bool CIniFile::SetRecordComments(const std::string& comments, const std::string& key, const std::string& section,
                                 const std::string& file)
{
    return Modify(file, [&](std::vector<IniRecord>& records) {
        // Tested first because FindRecord with an empty key would find the section header.
        if (key.empty()) return false; // only key records take record comments
        IniRecord* r = FindRecord(records, key, section);
        if (!r) return false;
        r->Comments = CommentText(comments);
        return true;
    });
}

bool CIniFile::Sort(const std::string& file, bool descending)
{
    std::vector<IniRecord> records;
    if (!Load(file, records)) return false;
    std::vector<IniRecord> headers;
    for (const auto& r : records)
        if (r.Key.empty()) headers.push_back(r);
    // Output is built header by header, so only keys whose section has a header are carried into
    // the sorted file.
    if (headers.empty()) return false;

    auto bySection = [descending](const IniRecord& a, const IniRecord& b) {
        return descending ? a.Section > b.Section : a.Section < b.Section;
    };
    auto byKey = [descending](const IniRecord& a, const IniRecord& b) {
        return descending ? a.Key > b.Key : a.Key < b.Key;
    };
    // A stable sort keeps headers of equal name, and keys of equal name, in their file order.
    std::stable_sort(headers.begin(), headers.end(), bySection);

    std::vector<IniRecord> sorted;
    for (const auto& h : headers) {
        sorted.push_back(h);
        std::vector<IniRecord> keys;
        for (const auto& r : records)
            if (!r.Key.empty() && r.Section == h.Section) keys.push_back(r);
        std::stable_sort(keys.begin(), keys.end(), byKey);
        sorted.insert(sorted.end(), keys.begin(), keys.end());
    }
    return Save(file, sorted);
}
