// The message byte stream. Store mode appends to one C-heap block (which
// CNetData::Pack adopts as the packet buffer, header room included); load mode
// reads a view of the packet's payload in place, so neither direction copies
// the payload more than once.
#include "ProtArchive.h"

#include <cstdlib>
#include <cstring>
#include <lzo/lzo1x.h>
#include <memory>
#include <new>

#include "GuidText.h"
#include "PacketBlock.h"
#include "ProtTypes.h"
#include "Result.h"
#include "ThreadEnd.h"
#include "TraceLog.h"

namespace {

// Worst case of LZO1X-1 for n input bytes.
constexpr size_t LzoWorstCase(size_t n) { return n + n / 16 + 64 + 3; }

bool LzoReady()
{
    static const bool ready = lzo_init() == LZO_E_OK;
    return ready;
}

thread_local void* t_lzoWork = nullptr;

void ReleaseLzoWork(void* area)
{
    t_lzoWork = nullptr;
    free(area);
}

// One compression work memory per thread: no two compressions share it, and
// the packing path allocates it once, not per string. Null without memory for
// it or for its release at the thread's end.
void* LzoWorkMemory()
{
    if (t_lzoWork) return t_lzoWork;
    static CThreadEndKey workEnd(ReleaseLzoWork);
    t_lzoWork = workEnd.Keep(malloc(LZO1X_1_MEM_COMPRESS));
    return t_lzoWork;
}

[[noreturn]] void Throw(HRESULT hr) { throw hr; }

void AssignText(std::string& text, const char* from, size_t length)
{
    try {
        text.assign(from, length);
    } catch (const std::bad_alloc&) {
        Throw(E_OUTOFMEMORY);
    }
}

// Inflates a packed text that states textSize bytes (its length + 1): S_OK
// with the text up to its first NUL, or E_FAIL (traced, text unchanged) when
// the stream does not give exactly that many bytes.
HRESULT Inflate(const BYTE* packed, size_t packedSize, DWORD textSize, std::string& text)
{
    // Not zero-filled: success requires exactly textSize bytes written.
    std::unique_ptr<char[]> area(new (std::nothrow) char[textSize ? textSize : 1]);
    if (!area) Throw(E_OUTOFMEMORY);
    lzo_uint produced = textSize;
    int rc = lzo1x_decompress_safe(packed, packedSize, reinterpret_cast<unsigned char*>(area.get()), &produced,
                                   nullptr);
    if (rc != LZO_E_OK || produced != textSize) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "ReadPackedString: decompression failed (%d, %lu of %u bytes)", rc,
                      static_cast<unsigned long>(produced), textSize);
        return E_FAIL;
    }
    AssignText(text, area.get(), strnlen(area.get(), textSize));
    return S_OK;
}

} // namespace

CProtArchive::CProtArchive(BOOL loading) : m_loading(loading) {}

CProtArchive::CProtArchive(const BYTE* data, size_t size) : m_loading(TRUE), m_in(data), m_inSize(data ? size : 0) {}

CProtArchive::~CProtArchive() { ReleasePacketBlock(m_out); }

// ---- store ------------------------------------------------------------------

BYTE* CProtArchive::Grow(size_t extra)
{
    size_t need = m_outSize + extra;
    // A payload the receiver would refuse is never built.
    if (need < m_outSize || need - m_outFront > NETDATA_MAX_LENGTH) Throw(E_OUTOFMEMORY);
    if (need > m_outCap) {
        size_t cap = m_outCap ? m_outCap * 2 : m_outFront + 256;
        if (cap < need) cap = need;
        BYTE* p = static_cast<BYTE*>(realloc(m_out, cap));
        if (!p) Throw(E_OUTOFMEMORY);
        m_out = p;
        m_outCap = cap;
    }
    BYTE* at = m_out + m_outSize;
    m_outSize = need;
    return at;
}

void CProtArchive::ReserveFront(size_t room)
{
    // Room for the header and one full frame message, so the frame path packs
    // without growing the block.
    size_t cap = room + PROT_MAX_DATA_LENGTH + 64;
    ReleasePacketBlock(m_out);
    m_out = AllocPacketBlock(cap);
    if (!m_out) {
        m_outSize = m_outCap = m_outFront = 0;
        Throw(E_OUTOFMEMORY);
    }
    m_outCap = cap;
    m_outSize = m_outFront = room;
}

BYTE* CProtArchive::DetachOutput(size_t* payloadSize)
{
    BYTE* p = m_out;
    if (payloadSize) *payloadSize = m_outSize - m_outFront;
    // A small message moves to a block of its own size and the frame-sized
    // block goes back for the next frame (a few hundred bytes copied beat
    // cutting the block down and allocating a frame-sized one again).
    if (p && m_outCap - m_outSize > 512) {
        if (BYTE* q = static_cast<BYTE*>(malloc(m_outSize ? m_outSize : 1))) {
            memcpy(q, p, m_outSize);
            ReleasePacketBlock(p);
            p = q;
        }
    }
    m_out = nullptr;
    m_outSize = m_outCap = m_outFront = 0;
    return p;
}

CProtArchive& CProtArchive::WriteBytes(const void* data, DWORD count)
{
    if (count) memcpy(Grow(count), data, count);
    return *this;
}

CProtArchive& CProtArchive::WriteByte(BYTE value)
{
    *Grow(1) = value;
    return *this;
}

CProtArchive& CProtArchive::WriteWord(WORD value)
{
    BYTE* p = Grow(2);
    p[0] = static_cast<BYTE>(value);
    p[1] = static_cast<BYTE>(value >> 8);
    return *this;
}

CProtArchive& CProtArchive::WriteDword(DWORD value)
{
    BYTE* p = Grow(4);
    p[0] = static_cast<BYTE>(value);
    p[1] = static_cast<BYTE>(value >> 8);
    p[2] = static_cast<BYTE>(value >> 16);
    p[3] = static_cast<BYTE>(value >> 24);
    return *this;
}

CProtArchive& CProtArchive::WriteBool(BOOL value) { return WriteByte(static_cast<BYTE>(value ? '1' : '0')); }

CProtArchive& CProtArchive::WriteString(const std::string& text)
{
    if (text.size() > NETDATA_MAX_LENGTH) Throw(E_OUTOFMEMORY);
    WriteDword(static_cast<DWORD>(text.size()));
    return WriteBytes(text.data(), static_cast<DWORD>(text.size()));
}

CProtArchive& CProtArchive::WriteGuid(const GUID& guid)
{
    char text[GUID_TEXT_SIZE];
    GuidToString(&guid, text);
    WriteDword(DWORD{38});
    return WriteBytes(text, 38);
}

BOOL CProtArchive::WritePackedString(const std::string& text)
{
    if (text.empty()) {
        WriteByte(BYTE{0});
        WriteDword(DWORD{0});
        return FALSE;
    }
    // The text and its terminating NUL are compressed; the reader checks that
    // exactly that many bytes come back.
    size_t in = text.size() + 1;
    void* work = LzoWorkMemory();
    if (in <= NETDATA_MAX_LENGTH && LzoReady() && work) {
        size_t mark = m_outSize;
        BYTE* p = Grow(9 + LzoWorstCase(in));
        lzo_uint packed = 0;
        int rc = lzo1x_1_compress(reinterpret_cast<const unsigned char*>(text.c_str()), in, p + 9, &packed, work);
        if (rc == LZO_E_OK && packed > 0) {
            p[0] = 1;
            m_outSize = mark + 1;
            WriteDword(static_cast<DWORD>(in));
            WriteDword(static_cast<DWORD>(packed));
            m_outSize += packed;
            return TRUE;
        }
        m_outSize = mark;
    }
    WriteByte(BYTE{0});
    WriteString(text);
    return FALSE;
}

// ---- load -------------------------------------------------------------------

size_t CProtArchive::Take(size_t want)
{
    size_t left = m_inSize - m_inPos;
    size_t n = want < left ? want : left;
    m_inPos += n;
    return n;
}

DWORD CProtArchive::ReadBytes(void* data, DWORD count)
{
    const BYTE* from = m_in + m_inPos;
    size_t n = Take(count);
    if (n) memcpy(data, from, n);
    return static_cast<DWORD>(n);
}

void CProtArchive::ReadByte(BYTE& value)
{
    const BYTE* from = m_in + m_inPos;
    if (Take(1)) value = *from;
}

void CProtArchive::ReadByte(char& value)
{
    BYTE b = static_cast<BYTE>(value);
    ReadByte(b);
    value = static_cast<char>(b);
}

void CProtArchive::ReadWord(WORD& value)
{
    BYTE b[2] = {0, 0};
    ReadBytes(b, 2);
    value = static_cast<WORD>(b[0] | (b[1] << 8));
}

void CProtArchive::ReadWord(int16_t& value)
{
    WORD w;
    ReadWord(w);
    value = static_cast<int16_t>(w);
}

void CProtArchive::ReadDword(DWORD& value)
{
    BYTE b[4] = {0, 0, 0, 0};
    ReadBytes(b, 4);
    value = static_cast<DWORD>(b[0]) | (static_cast<DWORD>(b[1]) << 8) | (static_cast<DWORD>(b[2]) << 16) |
            (static_cast<DWORD>(b[3]) << 24);
}

void CProtArchive::ReadDword(int32_t& value)
{
    DWORD d;
    ReadDword(d);
    value = static_cast<int32_t>(d);
}

void CProtArchive::ReadBool(BOOL& value)
{
    BYTE b = '1';
    ReadByte(b);
    value = b != '0';
}

const char* CProtArchive::ReadText(size_t* length)
{
    DWORD count = 0;
    ReadDword(count);
    // A count whose size plus terminator does not fit in 32 bits is the one
    // count that always failed to allocate; keep refusing it.
    if (count == 0xFFFFFFFFu) Throw(E_OUTOFMEMORY);
    // The whole count is consumed (or what remains), so the next field stays
    // in step; the text ends at its first NUL.
    const char* from = reinterpret_cast<const char*>(m_in + m_inPos);
    size_t n = Take(count);
    const void* nul = n ? memchr(from, 0, n) : nullptr;
    *length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - from) : n;
    return from;
}

void CProtArchive::ReadString(std::string& text)
{
    size_t len;
    const char* from = ReadText(&len);
    AssignText(text, from, len);
}

void CProtArchive::ReadGuid(GUID& guid)
{
    // Only a text of exactly 38 characters can parse, so nothing longer is copied.
    size_t len;
    const char* from = ReadText(&len);
    char text[GUID_TEXT_SIZE] = {};
    if (len == 38) memcpy(text, from, 38);
    HRESULT hr = StringToGuid(text, &guid);
    if (FAILED(hr)) Throw(hr);
}

HRESULT CProtArchive::ReadPackedField(PackedField* field, DWORD maxText)
{
    BYTE f = 0;
    ReadByte(f);
    field->flag = f != 0 ? 1 : 0;
    if (f == 0) {
        field->bytes = ReadText(&field->count);
        if (m_discardTexts) return E_FAIL;
        if (field->count > maxText) {
            TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "ReadPackedString: text of %zu bytes refused: over %u", field->count,
                          maxText);
            return E_FAIL;
        }
        return S_OK;
    }
    DWORD stated = 0; // text length + 1
    DWORD packedSize = 0;
    ReadDword(stated);
    ReadDword(packedSize);
    field->bytes = reinterpret_cast<const char*>(m_in + m_inPos);
    field->count = Take(packedSize);
    field->textSize = stated;
    if (m_discardTexts) return E_FAIL;
    if (field->count != packedSize) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "ReadPackedString: %u compressed bytes stated, %zu present", packedSize,
                      field->count);
        return E_FAIL;
    }
    // The stated size is checked before anything is inflated: a text its
    // field would refuse costs no memory and no time.
    if (stated > 0 && stated - 1 > maxText) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "ReadPackedString: text of %u bytes refused uninflated: over %u",
                      stated - 1, maxText);
        return E_FAIL;
    }
    // LZO1X expands at most about 255:1 (a zero length byte adds 255), so a
    // stated size beyond that is a lie; refusing it keeps a few hostile bytes
    // from costing a large allocation.
    if (stated > MAX_PACKED_TEXT || stated > 256ull * packedSize + 256) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "ReadPackedString: text of %u bytes from %u refused", stated, packedSize);
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CProtArchive::ReadPackedString(std::string& text, DWORD maxText)
{
    PackedField field;
    HRESULT hr = ReadPackedField(&field, maxText);
    if (FAILED(hr)) return hr;
    if (field.flag == 0) {
        ChargeText(field.count);
        AssignText(text, field.bytes, field.count);
        return S_OK;
    }
    ChargeText(field.textSize);
    return Inflate(reinterpret_cast<const BYTE*>(field.bytes), field.count, field.textSize, text);
}

HRESULT CProtArchive::ReadPackedText(CPackedText& text, DWORD maxText)
{
    text.Clear();
    PackedField field;
    HRESULT hr = ReadPackedField(&field, maxText);
    if (FAILED(hr)) return hr;
    if (field.count) {
        try {
            text.m_bytes = std::make_shared<const std::string>(field.bytes, field.count);
        } catch (const std::bad_alloc&) {
            Throw(E_OUTOFMEMORY);
        }
    }
    text.m_packed = field.flag != 0;
    text.m_textSize = field.textSize;
    return S_OK;
}

void CProtArchive::WritePackedText(const CPackedText& field)
{
    if (!field.m_packed) {
        WritePackedString(field.Bytes());
        return;
    }
    WriteByte(BYTE{1});
    WriteDword(field.m_textSize);
    WriteString(field.Bytes()); // the packed size, then the stream
}

const std::string& CPackedText::Bytes() const
{
    static const std::string none;
    return m_bytes ? *m_bytes : none;
}

HRESULT CPackedText::Unpack(std::string& text) const
{
    const std::string& bytes = Bytes();
    try {
        if (!m_packed) {
            AssignText(text, bytes.data(), bytes.size());
            return S_OK;
        }
        return Inflate(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), m_textSize, text);
    } catch (HRESULT hr) {
        return hr;
    }
}

std::string CPackedText::Text() const
{
    std::string text;
    if (FAILED(Unpack(text))) text.clear();
    return text;
}

void CProtArchive::ChargeText(size_t size)
{
    if (size > m_textBudget) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "Message refused: its packed texts take more than %zu bytes",
                      MESSAGE_TEXT_BUDGET);
        Throw(E_OUTOFMEMORY);
    }
    m_textBudget -= size;
}

// ---- whole stream -----------------------------------------------------------

void CProtArchive::SetBuffer(const char* data, int count)
{
    size_t n = (data && count > 0) ? static_cast<size_t>(count) : 0;
    if (m_loading) {
        m_inOwned.assign(data ? data : "", n);
        m_in = reinterpret_cast<const BYTE*>(m_inOwned.data());
        m_inSize = n;
        m_inPos = 0;
    } else {
        m_outSize = m_outFront;
        WriteBytes(data, static_cast<DWORD>(n));
    }
}

void CProtArchive::GetBuffer(std::string& out) const
{
    if (m_loading && m_inSize)
        out.assign(reinterpret_cast<const char*>(m_in), m_inSize);
    else if (!m_loading && m_outSize > m_outFront)
        out.assign(reinterpret_cast<const char*>(m_out + m_outFront), m_outSize - m_outFront);
    else
        out.clear();
}
