// CProtArchive: the message byte stream of every CNetData payload. Fields are
// written back to back with no tags, names, alignment or version:
//   byte, 16/32-bit words   little-endian
//   bool                    one character, '1' or '0'
//   string                  DWORD byte count, then the bytes, no terminator
//   GUID                    its 38-character braced text as a string
//   packed string           flag byte, then a plain string (0) or an LZO1X-1
//                           text: DWORD text length + 1, DWORD size, the bytes (1)
// The server, the service and the console client all read this encoding.
//
// A load past the end of the payload is not an error: every primitive takes
// its end-of-stream value (see each Read function) and the load goes on, which
// messages with optional trailing fields rely on. Only a GUID text that does
// not parse and an allocation failure throw (an HRESULT), ending the load.
//
// No length read from the stream sizes an allocation beyond the bytes that are
// actually present, so a hostile sender cannot make a reader reserve memory it
// did not send. The one exception, packed strings, is bounded twice: a text
// longer than its field accepts is refused before it is inflated, and the
// texts one load inflates share a budget (MESSAGE_TEXT_BUDGET) past which the
// whole load fails, so one packet never costs more than a few MiB of texts.
// Lists of many packed texts (a network's access lists) are not inflated at
// load at all: each field is kept as it travels (CPackedText) and inflated
// later, one at a time, by whoever reads it.
//
// An archive lives on the stack of one CNetData::Pack or Unpack and is used by
// one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Types.h"

// A packed-string field kept as it travels: the plain text, or the LZO1X-1
// stream with the size it states. A loaded packed text is inflated only when
// Unpack is asked, so that a list of thousands of them costs no more than the
// bytes the sender sent; the stated size was checked against the field's limit
// when the field was read. A text this program sets is kept plain and packed
// when it is written.
class CPackedText {
public:
    CPackedText() = default;
    explicit CPackedText(const std::string& text) { *this = text; }
    CPackedText& operator=(const std::string& text)
    {
        m_packed = false;
        m_textSize = 0;
        m_bytes = text.empty() ? nullptr : std::make_shared<const std::string>(text);
        return *this;
    }
    // S_OK with the text, E_FAIL (text unchanged, traced) when the packed
    // stream does not inflate to exactly its stated size, or E_OUTOFMEMORY.
    HRESULT Unpack(std::string& text) const;
    // The text, or the empty text when it does not unpack.
    std::string Text() const;
    bool IsEmpty() const { return KeptSize() == 0; }
    void Clear() { *this = std::string(); }
    // Bytes kept: the plain text or the packed stream.
    size_t KeptSize() const { return m_bytes ? m_bytes->size() : 0; }

private:
    friend class CProtArchive;
    const std::string& Bytes() const;
    bool m_packed = false;
    DWORD m_textSize = 0; // packed: the text length + 1, as stated
    // The plain text or the packed stream, never changed once set: copies of
    // a list (the server link keeps one and lends another) share the bytes.
    std::shared_ptr<const std::string> m_bytes;
};

class CProtArchive {
public:
    // An empty archive: store mode (IsLoading FALSE) or load mode over no bytes.
    explicit CProtArchive(BOOL loading = FALSE);
    // Load mode over bytes the caller keeps alive for the archive's life (no copy).
    CProtArchive(const BYTE* data, size_t size);
    ~CProtArchive();
    CProtArchive(const CProtArchive&) = delete;
    CProtArchive& operator=(const CProtArchive&) = delete;

    BOOL IsLoading() const { return m_loading; }

    // ---- store --------------------------------------------------------------
    // Store primitives do not fail; running out of memory (or past the largest
    // packet) throws E_OUTOFMEMORY, which CNetData::Pack reports as E_UNEXPECTED.
    CProtArchive& WriteBytes(const void* data, DWORD count);
    CProtArchive& WriteByte(BYTE value);
    CProtArchive& WriteByte(char value) { return WriteByte(static_cast<BYTE>(value)); }
    CProtArchive& WriteWord(WORD value);
    CProtArchive& WriteWord(int16_t value) { return WriteWord(static_cast<WORD>(value)); }
    CProtArchive& WriteDword(DWORD value);
    CProtArchive& WriteDword(int32_t value) { return WriteDword(static_cast<DWORD>(value)); }
    CProtArchive& WriteBool(BOOL value);
    CProtArchive& WriteString(const std::string& text);
    CProtArchive& WriteGuid(const GUID& guid);
    // TRUE when the packed (compressed) form was written, FALSE for the plain form.
    BOOL WritePackedString(const std::string& text);

    // ---- load ---------------------------------------------------------------
    // Copies up to count bytes; returns how many were present. Destination
    // bytes beyond them are left untouched.
    DWORD ReadBytes(void* data, DWORD count);
    // At the end of the stream the destination keeps its value.
    void ReadByte(BYTE& value);
    void ReadByte(char& value);
    // Missing bytes read as 0 (a single remaining byte is the low byte).
    void ReadWord(WORD& value);
    void ReadWord(int16_t& value);
    void ReadDword(DWORD& value);
    void ReadDword(int32_t& value);
    // Any byte other than '0' is true; the end of the stream reads true.
    void ReadBool(BOOL& value);
    // The text up to its first NUL; the whole stated count is consumed (or what
    // remains), so the next field stays in step. Empty at the end of the stream.
    // Throws E_OUTOFMEMORY for the count 0xFFFFFFFF or when memory runs out.
    void ReadString(std::string& text);
    // Throws CO_E_CLASSSTRING when the text is not a 38-character braced GUID,
    // the empty text (the end of the stream) included.
    void ReadGuid(GUID& guid);
    // S_OK with the text, or E_FAIL (text unchanged, the field's bytes consumed)
    // when the compressed text is damaged, larger than the bytes present, or
    // when the text (either form) is longer than maxText: that one is refused
    // before it is inflated. Throws E_OUTOFMEMORY when the text would take the
    // load past its budget of texts. While texts are discarded (below) nothing
    // is inflated or charged and the result is E_FAIL, untraced.
    HRESULT ReadPackedString(std::string& text, DWORD maxText = MAX_PACKED_TEXT);
    // The same field kept as it travels, not inflated and not charged to the
    // budget: S_OK, or E_FAIL (field emptied, its bytes consumed) for a field
    // ReadPackedString would refuse before inflating it. Discarded texts are
    // skipped the same way.
    HRESULT ReadPackedText(CPackedText& field, DWORD maxText = MAX_PACKED_TEXT);
    // A loaded field goes out byte for byte as it came; a text set by this
    // program as WritePackedString writes it.
    void WritePackedText(const CPackedText& field);

    // Elements a list keeps no more of are still read, to keep the fields
    // behind them in step, but their packed texts are skipped uninflated.
    void DiscardTexts(bool discard) { m_discardTexts = discard; }

    // Bytes not yet read (load mode).
    size_t Remaining() const { return m_inSize - m_inPos; }

    // ---- whole stream -------------------------------------------------------
    // Sets the content of the active stream (input when loading, else output);
    // the bytes are copied.
    void SetBuffer(const char* data, int count);
    // The content of the active stream; after storing, the serialised payload.
    void GetBuffer(std::string& out) const;

    // For CNetData::Pack: store into a C-heap block that keeps `room` bytes in
    // front of the payload, so the packet header goes there without a copy.
    void ReserveFront(size_t room);
    // Hands the block (front room + payload) to the caller, who frees it with
    // free(); *payloadSize gets the payload size. Null when nothing was stored
    // and no front room was reserved. The archive is empty afterwards.
    BYTE* DetachOutput(size_t* payloadSize);
    size_t OutputSize() const { return m_outSize - m_outFront; }

    // Largest text a packed string may unpack to.
    static constexpr DWORD MAX_PACKED_TEXT = 16u * 1024u * 1024u;
    // What the packed-string texts of one load may take together.
    static constexpr size_t MESSAGE_TEXT_BUDGET = 8u * 1024u * 1024u;

private:
    BYTE* Grow(size_t extra);
    size_t Take(size_t want); // consumes up to want bytes, returns how many
    const char* ReadText(size_t* length); // a string field in place: its text up to the first NUL
    // A packed-string field in place: its flag (0 plain, 1 packed), its bytes
    // (the text, or the packed stream) and the text size the packed form states.
    struct PackedField {
        BYTE flag = 0;
        const char* bytes = nullptr;
        size_t count = 0;
        DWORD textSize = 0;
    };
    // Reads the field and checks it as ReadPackedString checks it before
    // inflating: S_OK, or E_FAIL (traced) to refuse it.
    HRESULT ReadPackedField(PackedField* field, DWORD maxText);
    void ChargeText(size_t size);         // takes size from the text budget, or throws E_OUTOFMEMORY

    BOOL m_loading;

    // store mode: a C-heap block; m_outFront bytes of room, then the payload
    BYTE* m_out = nullptr;
    size_t m_outSize = 0; // front room + payload bytes written
    size_t m_outCap = 0;
    size_t m_outFront = 0;

    // load mode: a view of the payload and the read position
    const BYTE* m_in = nullptr;
    size_t m_inSize = 0;
    size_t m_inPos = 0;
    std::string m_inOwned; // backing store when SetBuffer gave the bytes
    size_t m_textBudget = MESSAGE_TEXT_BUDGET; // left for packed-string texts
    bool m_discardTexts = false;
};
