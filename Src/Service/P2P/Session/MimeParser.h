// CMimeParser: reader and writer of KSIP bodies, text made of lines "name value"
// each ending in "\r\n", closed by an empty line and a NUL. Names are the body
// keys with their colon ("r101:"), so a line reads "r101: 7".
//
// A short-lived local object of its one caller; no shared state, so any
// thread may use its own instance.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class CMimeParser {
public:
    CMimeParser() = default;
    ~CMimeParser() = default;
    CMimeParser(const CMimeParser&) = delete;
    CMimeParser& operator=(const CMimeParser&) = delete;

    // Forgets every line and the loaded text.
    void Clear();

    // Clears, then reads the NUL-terminated text line by line: the text up to
    // each "\r\n", when not empty, becomes a loaded line; empty lines are
    // skipped; an unterminated rest is ignored. Reading never goes past the NUL.
    // The lines point into text, which the caller keeps alive while using the
    // parser. Returns the number of loaded lines (0 for null text).
    int LoadA(const char* text);

    // Appends an owned line: name, one blank, the first valueLength bytes of
    // value (all of it up to its NUL when valueLength is -1). Returns the
    // line's length, 0 for a null name or value, -1 when memory runs out.
    int AddHeaderA(const char* name, const char* value, int valueLength = -1);

    // Looks for the first line, loaded lines before added ones, that begins with
    // name followed directly by a blank; its value is everything after that
    // blank. Found: with a null buffer, the value's length; with size 0, 0 and
    // nothing written; otherwise at most size - 1 bytes and a NUL are written and
    // their count returned. Not found: -1 (a buffer of size >= 1 gets ""). A null
    // name gives 0.
    int GetValueA(const char* name, char* buffer, size_t size) const;

    // The same search; the value, or "" for a null or absent name.
    std::string GetValue(const char* name) const;

    // Writes every loaded line, then every added line, each with "\r\n", then
    // "\r\n" and a NUL, into one new array; *length is the byte count without the
    // NUL. Returns the number of lines written, 0 for null arguments, -1 when
    // memory runs out.
    int Serialize(std::unique_ptr<char[]>* out, size_t* length) const;

    size_t GetLoadedLineCount() const { return m_loaded.size(); }

private:
    struct Line {
        const char* text;
        size_t length;
    };

    // The value of the first line named name: true and *value, or false.
    bool _Find(const char* name, Line* value) const;

    std::vector<Line> m_loaded;        // lines of the loaded text, in order
    std::vector<std::string> m_added;  // owned lines, in the order added
    const char* m_text = nullptr;      // the loaded text (not owned)
};
