// CNetData: packet build, stamp, copy and take-apart. Buffers live on the C
// heap because they move by pointer between CMsgQueue, CNetData and the links.
#include "NetData.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <immintrin.h>

#include "PacketBlock.h"
#include "ProtArchive.h"
#include "ProtObject.h"
#include "Result.h"
#include "TraceLog.h"

namespace {

// Byte sums, modulo 256. Only the sum modulo 256 matters, so bytes add
// lane-wise with wrap-around (independent accumulators, one wide load each)
// and the lanes are summed once at the end. Each returns the sum of the
// bytes it covered and how far it got; the caller adds the tail.
#if defined(__x86_64__)
__attribute__((target("avx2"))) unsigned SumAvx2(const BYTE* data, size_t size, size_t* done)
{
    // a0 takes bytes 0 to 31 and a1 bytes 32 to 63 of each 64-byte step.
    __m256i a0 = _mm256_setzero_si256(), a1 = a0;
    size_t i = 0;
    // Stops after the last whole 64-byte step: for size 200, i ends at 192 and SumWith adds the
    // remaining 8 bytes.
    for (; i + 64 <= size; i += 64) {
        a0 = _mm256_add_epi8(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)));
        a1 = _mm256_add_epi8(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32)));
    }
    // Adding the two accumulators wraps again, which is harmless modulo 256. SAD against zero then
    // totals each group of 8 byte lanes into one of four 64-bit values.
    __m256i s = _mm256_sad_epu8(_mm256_add_epi8(a0, a1), _mm256_setzero_si256());
    *done = i;
    // Each of the four values is at most 8 × 255, so the unsigned total loses nothing before the
    // final truncation to a byte.
    return static_cast<unsigned>(_mm256_extract_epi64(s, 0) + _mm256_extract_epi64(s, 1) +
                                 _mm256_extract_epi64(s, 2) + _mm256_extract_epi64(s, 3));
}
#endif

// The SSE2-only kernel, with four 16-byte accumulators per 64-byte step.
unsigned SumSse2(const BYTE* data, size_t size, size_t* done)
{
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        const __m128i* p = reinterpret_cast<const __m128i*>(data + i);
        a0 = _mm_add_epi8(a0, _mm_loadu_si128(p));
        a1 = _mm_add_epi8(a1, _mm_loadu_si128(p + 1));
        a2 = _mm_add_epi8(a2, _mm_loadu_si128(p + 2));
        a3 = _mm_add_epi8(a3, _mm_loadu_si128(p + 3));
    }
    // _mm_sad_epu8 leaves two partial sums, one in the low word and one in word 4 (the upper
    // 64-bit half).
    __m128i s = _mm_sad_epu8(_mm_add_epi8(_mm_add_epi8(a0, a1), _mm_add_epi8(a2, a3)), _mm_setzero_si128());
    *done = i;
    return static_cast<unsigned>(_mm_cvtsi128_si32(s)) + static_cast<unsigned>(_mm_extract_epi16(s, 4));
}

using SumFunction = unsigned (*)(const BYTE*, size_t, size_t*);

// AVX2 when the running CPU reports it, otherwise SSE2.
SumFunction PickSum()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return SumAvx2;
#endif
    return SumSse2;
}

// Picked once during static initialisation, so NetByteSum does no per-call CPU check.
const SumFunction g_sum = PickSum();

// The kernel runs only for 64 bytes or more. A 40-byte header goes straight to the 16-byte loop:
// two loads bring i to 32, then 8 bytes are added singly.
BYTE SumWith(SumFunction kernel, const BYTE* data, size_t size)
{
    size_t i = 0;
    unsigned sum = size >= 64 ? kernel(data, size, &i) : 0;
    // The rest (and whole headers) 16 bytes at a time, then byte by byte.
    if (i + 16 <= size) {
        __m128i acc = _mm_setzero_si128();
        for (; i + 16 <= size; i += 16)
            acc = _mm_add_epi8(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
        // Folded as in SumSse2; this adds at most 16 × 255 to sum.
        __m128i s = _mm_sad_epu8(acc, _mm_setzero_si128());
        sum += static_cast<unsigned>(_mm_cvtsi128_si32(s)) + static_cast<unsigned>(_mm_extract_epi16(s, 4));
    }
    for (; i < size; i++) sum += data[i];
    // Truncation keeps the sum modulo 256; a size of 0 gives 0.
    return static_cast<BYTE>(sum);
}

} // namespace

// The checksum runs over every byte of every packet, on both the send and the
// receive path, so it must cost about what copying the bytes costs.
BYTE NetByteSum(const BYTE* data, size_t size) { return SumWith(g_sum, data, size); }

// Gives the same byte as NetByteSum for any input, whichever kernel was picked, since both sum
// modulo 256.
BYTE NetByteSumBaseline(const BYTE* data, size_t size) { return SumWith(SumSse2, data, size); }

// Every header field starts at zero, Reserved17 included.
CNetData::CNetData()
    : Magic(0), HeaderSum(0), Seq(0), Ack(0), Reserved6(0), Reserved7(0), Length(0), Pt(0), Mt(0), Cookie(0),
      BodySum(0), Reserved17{}
{
}

CNetData::~CNetData() { FreeBuffer(); }

// Delegates first so every field has a value before the assignment runs.
CNetData::CNetData(const CNetData& other) : CNetData() { *this = other; }

// Deep copy: the header fields pass through their 40-byte wire form, and the buffer, Length plus
// 40 bytes, gets a block of its own.
CNetData& CNetData::operator=(const CNetData& other)
{
    if (this == &other) return *this;
    FreeBuffer();
    BYTE header[NETDATA_HEADER_SIZE];
    other.GetHeader(header);
    SetHeader(header, NETDATA_HEADER_SIZE);
    // A source without a buffer leaves this one without a buffer, since FreeBuffer ran above.
    if (other.m_buffer) {
        size_t size = static_cast<size_t>(other.Length) + NETDATA_HEADER_SIZE;
        m_buffer = AllocPacketBlock(size);
        // When the block cannot be allocated, the copy keeps the header fields and has no buffer.
        if (m_buffer) memcpy(m_buffer, other.m_buffer, size);
    }
    return *this;
}

CNetData::CNetData(CNetData&& other) noexcept : CNetData() { *this = std::move(other); }

// Moves only the buffer pointer. The source keeps its header fields but no longer owns a buffer,
// so its destructor releases nothing of it.
CNetData& CNetData::operator=(CNetData&& other) noexcept
{
    if (this == &other) return *this;
    FreeBuffer();
    BYTE header[NETDATA_HEADER_SIZE];
    other.GetHeader(header);
    SetHeader(header, NETDATA_HEADER_SIZE);
    m_buffer = other.m_buffer;
    other.m_buffer = nullptr;
    return *this;
}

// The pointer is cleared so that neither the destructor nor a later FreeBuffer releases the same
// block again.
void CNetData::FreeBuffer()
{
    ReleasePacketBlock(m_buffer);
    m_buffer = nullptr;
}

// ---- header -------------------------------------------------------------------

void CNetData::GetHeader(BYTE h[NETDATA_HEADER_SIZE]) const
{
    // Little-endian wire header: Magic at 0, HeaderSum at 1, Seq 2 to 3, Ack 4 to 5, Length 8 to
    // 11, Pt 12, Mt 13, Cookie 14 to 15, BodySum 16, and Reserved17 from 17 on.
    h[0] = Magic;
    h[1] = HeaderSum;
    h[2] = static_cast<BYTE>(Seq);
    h[3] = static_cast<BYTE>(Seq >> 8);
    h[4] = static_cast<BYTE>(Ack);
    h[5] = static_cast<BYTE>(Ack >> 8);
    h[6] = Reserved6;
    h[7] = Reserved7;
    h[8] = static_cast<BYTE>(Length);
    h[9] = static_cast<BYTE>(Length >> 8);
    h[10] = static_cast<BYTE>(Length >> 16);
    h[11] = static_cast<BYTE>(Length >> 24);
    h[12] = Pt;
    h[13] = Mt;
    h[14] = static_cast<BYTE>(Cookie);
    h[15] = static_cast<BYTE>(Cookie >> 8);
    h[16] = BodySum;
    memcpy(h + 17, Reserved17, sizeof Reserved17);
}

// Only an exact 40-byte header is taken; anything else returns E_FAIL with every field unchanged.
// Magic and both sums are taken as they stand, unchecked.
HRESULT CNetData::SetHeader(const void* header, int size)
{
    if (!header || size != static_cast<int>(NETDATA_HEADER_SIZE)) return E_FAIL;
    const BYTE* h = static_cast<const BYTE*>(header);
    Magic = h[0];
    HeaderSum = h[1];
    // Bytes 0x34 0x12 at offsets 2 and 3 give Seq 0x1234.
    Seq = static_cast<WORD>(h[2] | (h[3] << 8));
    Ack = static_cast<WORD>(h[4] | (h[5] << 8));
    Reserved6 = h[6];
    Reserved7 = h[7];
    Length = WireLength(h);
    Pt = h[12];
    Mt = h[13];
    Cookie = static_cast<WORD>(h[14] | (h[15] << 8));
    BodySum = h[16];
    memcpy(Reserved17, h + 17, sizeof Reserved17);
    return S_OK;
}

// The byte sum of all 40 header bytes, HeaderSum included, so a sealed header gives 0.
BYTE CNetData::CalcHeaderSum() const
{
    // Summed from the fields: writing the header bytes out and reading them
    // straight back would stall on every stamp.
    unsigned sum = Magic + HeaderSum + (Seq & 0xFFu) + (Seq >> 8) + (Ack & 0xFFu) + (Ack >> 8) + Reserved6 +
                   Reserved7 + (Length & 0xFFu) + ((Length >> 8) & 0xFFu) + ((Length >> 16) & 0xFFu) + (Length >> 24) +
                   Pt + Mt + (Cookie & 0xFFu) + (Cookie >> 8) + BodySum;
    for (BYTE b : Reserved17) sum += b;
    return static_cast<BYTE>(sum);
}

void CNetData::SealHeader()
{
    // HeaderSum is zeroed first so the sum covers only the other fields. Its negation then brings
    // the whole header to 0: fields summing to 0x37 give HeaderSum 0xC9.
    HeaderSum = 0;
    HeaderSum = static_cast<BYTE>(0u - CalcHeaderSum());
}

// Seq and Ack lie inside the summed header, so changing either reseals it; SetAck does the same.
void CNetData::SetSeq(WORD seq)
{
    Seq = seq;
    SealHeader();
}

void CNetData::SetAck(WORD ack)
{
    Ack = ack;
    SealHeader();
}

// Covers packet bytes from offset 40 up to offset length, so Length 100 sums 60 bytes and 40 or
// less gives 0. The result is negated so the covered bytes plus BodySum add to 0: a range summing
// to 0x10 gives 0xF0.
BYTE CNetData::ComputeBodySum(const BYTE* packet, DWORD length)
{
    // Offsets 40 up to Length, compared unsigned: the range both ends use.
    if (length <= NETDATA_HEADER_SIZE) return 0;
    return static_cast<BYTE>(0u - NetByteSum(packet + NETDATA_HEADER_SIZE, length - NETDATA_HEADER_SIZE));
}

// Returns 0 when the body holds: BodySum 0xF0 plus a range summing to 0x10 wraps to 0. With Length
// 40 or less the range is empty, so only BodySum 0 passes.
BYTE CNetData::CheckBodySum(const BYTE* packet) const
{
    if (Length <= NETDATA_HEADER_SIZE) return BodySum;
    return static_cast<BYTE>(BodySum + NetByteSum(packet + NETDATA_HEADER_SIZE, Length - NETDATA_HEADER_SIZE));
}

// ---- build --------------------------------------------------------------------

HRESULT CNetData::Pack(BYTE pt, BYTE mt, CProtObject* object)
{
    // A null object is refused before the old buffer is freed, so the old buffer stays.
    if (!object) return E_INVALIDARG;
    FreeBuffer();
    BYTE* block = nullptr;
    size_t payload = 0;
    // The archive stores behind 40 bytes of room, so its block becomes the
    // packet buffer without another copy.
    CProtArchive archive(FALSE);
    try {
        // From here on a failure leaves the packet without a buffer and with its header fields
        // unchanged.
        archive.ReserveFront(NETDATA_HEADER_SIZE);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    try {
        object->Serialize(archive);
        block = archive.DetachOutput(&payload);
    } catch (...) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "CNetData::Pack: serialising Pt %u Mt %u failed", pt, mt);
        return E_UNEXPECTED;
    }
    if (!block) return E_OUTOFMEMORY;
    // The reserved 40 front bytes are zeroed. GetBuffer later copies the header fields into them.
    memset(block, 0, NETDATA_HEADER_SIZE);
    m_buffer = block;
    Magic = NETDATA_MAGIC;
    Pt = pt;
    Mt = mt;
    Length = static_cast<DWORD>(payload);
    Seq = Ack = Cookie = 0;
    Reserved6 = Reserved7 = 0;
    // BodySum has to be set before SealHeader, because the header sum covers it.
    BodySum = ComputeBodySum(m_buffer, Length);
    SealHeader();
    return S_OK;
}

// Copies a raw payload of 1 to NETDATA_MAX_LENGTH bytes behind a zeroed header. A null, empty or
// too long payload returns E_INVALIDARG and keeps the old buffer.
HRESULT CNetData::Init(BYTE pt, BYTE mt, const void* data, DWORD length)
{
    if (!data || length == 0 || length > NETDATA_MAX_LENGTH) return E_INVALIDARG;
    FreeBuffer();
    m_buffer = AllocPacketBlock(static_cast<size_t>(length) + NETDATA_HEADER_SIZE);
    if (!m_buffer) return E_OUTOFMEMORY;
    memset(m_buffer, 0, NETDATA_HEADER_SIZE);
    memcpy(m_buffer + NETDATA_HEADER_SIZE, data, length);
    Magic = NETDATA_MAGIC;
    Pt = pt;
    Mt = mt;
    Length = length;
    Seq = Ack = Cookie = 0;
    Reserved6 = Reserved7 = 0;
    BodySum = ComputeBodySum(m_buffer, Length);
    SealHeader();
    return S_OK;
}

// Builds the header in a temporary CNetData and writes it over the first 40 bytes of wire, with
// Seq, Ack and Cookie at 0. The payload must already be in place, since the body sum reads it.
void CNetData::WriteHeaderInPlace(BYTE* wire, BYTE pt, BYTE mt, DWORD length)
{
    CNetData header;
    header.Magic = NETDATA_MAGIC;
    header.Pt = pt;
    header.Mt = mt;
    header.Length = length;
    header.BodySum = ComputeBodySum(wire, length);
    header.SealHeader();
    header.GetHeader(wire);
}

// Restamps only Seq and Ack of a built wire header. HeaderSum is zeroed first so the sum of the
// rest can be negated into it, leaving the 40 bytes summing to 0.
void CNetData::StampInPlace(BYTE* wire, WORD seq, WORD ack)
{
    wire[1] = 0;
    wire[2] = static_cast<BYTE>(seq);
    wire[3] = static_cast<BYTE>(seq >> 8);
    wire[4] = static_cast<BYTE>(ack);
    wire[5] = static_cast<BYTE>(ack >> 8);
    wire[1] = static_cast<BYTE>(0u - NetByteSum(wire, NETDATA_HEADER_SIZE));
}

// Returns E_INVALIDARG for a null or short block, a bad header, or a Length past size. Returns
// E_FAIL for a body sum mismatch, and S_OK with Length stored otherwise.
HRESULT CNetData::CheckWire(const BYTE* wire, DWORD size, DWORD* length)
{
    if (!wire || size < NETDATA_HEADER_SIZE) return E_INVALIDARG;
    // Straight from the wire bytes: the sums of CalcHeaderSum and CheckBodySum
    // without the fields in between (this runs for every packet a link or a
    // relayed tunnel receives).
    const DWORD n = WireLength(wire);
    // size is at least 40 here, so size - 40 does not underflow: size 100 admits a Length up to
    // 60.
    if (wire[0] != NETDATA_MAGIC || NetByteSum(wire, NETDATA_HEADER_SIZE) != 0 || n > NETDATA_MAX_LENGTH ||
        n > size - NETDATA_HEADER_SIZE)
        return E_INVALIDARG;
    // The same rule as CheckBodySum, applied to the stored byte.
    if (wire[16] != ComputeBodySum(wire, n)) return E_FAIL; // offset 16: BodySum
    if (length) *length = n;
    return S_OK;
}

// Validates before allocating, and frees the old buffer only once the copy exists, so every
// failure leaves this packet as it was.
HRESULT CNetData::SetWire(const BYTE* wire, DWORD size)
{
    DWORD length = 0;
    HRESULT hr = CheckWire(wire, size, &length);
    if (FAILED(hr)) return hr;
    size_t total = static_cast<size_t>(length) + NETDATA_HEADER_SIZE;
    BYTE* copy = AllocPacketBlock(total);
    if (!copy) return E_OUTOFMEMORY;
    memcpy(copy, wire, total);
    FreeBuffer();
    SetHeader(wire, NETDATA_HEADER_SIZE);
    m_buffer = copy;
    return S_OK;
}

// ---- take apart -----------------------------------------------------------------

bool CNetData::Unpack(CProtObject* object)
{
    // Reads the payload behind the header through a loading archive over Length bytes. Any
    // exception gives false, and the object may then be partly filled.
    if (!m_buffer || !object) return false;
    try {
        CProtArchive archive(m_buffer + NETDATA_HEADER_SIZE, Length);
        object->Serialize(archive);
    } catch (...) {
        return false;
    }
    return true;
}

// Refreshes the first 40 buffer bytes from the fields, so Seq and Ack set after Pack reach the
// bytes handed out. Ownership stays here.
BYTE* CNetData::GetBuffer()
{
    if (m_buffer) GetHeader(m_buffer);
    return m_buffer;
}

// The caller takes ownership; the header fields stay as they were.
BYTE* CNetData::DetachBuffer()
{
    BYTE* p = m_buffer;
    m_buffer = nullptr;
    return p;
}

// Takes ownership without reading the header from the buffer, so callers pair it with SetHeader,
// as GetNextPacket and TakeInPlace do.
HRESULT CNetData::AttachBuffer(BYTE* buffer)
{
    if (!buffer) return E_FAIL;
    // Reattaching the current buffer keeps it rather than releasing it.
    if (buffer != m_buffer) FreeBuffer();
    m_buffer = buffer;
    return S_OK;
}
