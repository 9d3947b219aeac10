// Stream reassembly, on the link's receive thread:
//   Append -> Feed -> Step: gather a 40-byte header, judge it, allocate the
//   packet, copy its bytes in as they arrive -> CompletePacket: check the body,
//   queue it (or rescan it from its second byte when the body is damaged)
//   -> GetNextPacket hands the buffer to the caller's CNetData.
// A datagram (AppendDatagram) takes the same road with its end as a bound: a
// header whose packet would run past it is a bad header, and what is left at
// its end goes with it (DropDatagramRest).
#include "MsgQueue.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "PacketBlock.h"
#include "Result.h"
#include "TraceLog.h"

namespace {

constexpr DWORD kTraceFlags = TRACE_CAT_SOCKET;

// Ready packets link through a pointer stored behind their wire bytes.
size_t LinkOffset(size_t packetSize) { return (packetSize + 7) & ~static_cast<size_t>(7); }

size_t PacketSizeOf(const BYTE* packet)
{
    DWORD length = static_cast<DWORD>(packet[8]) | (static_cast<DWORD>(packet[9]) << 8) |
                   (static_cast<DWORD>(packet[10]) << 16) | (static_cast<DWORD>(packet[11]) << 24);
    return static_cast<size_t>(length) + NETDATA_HEADER_SIZE;
}

BYTE* GetLink(BYTE* packet)
{
    BYTE* next;
    memcpy(&next, packet + LinkOffset(PacketSizeOf(packet)), sizeof next);
    return next;
}

void SetLink(BYTE* packet, BYTE* next) { memcpy(packet + LinkOffset(PacketSizeOf(packet)), &next, sizeof next); }

// Rescanning damaged packets may cost at most this many times the bytes
// received (plus what is banked, up to the cap).
constexpr uint64_t kRescanPerByte = 4;
constexpr uint64_t kRescanCap = 4ull * NETDATA_MAX_LENGTH;

} // namespace

// A stretch of bytes still to scan: an appended block, or the tail of a
// damaged packet that owns its buffer.
struct CMsgQueue::Source {
    const BYTE* data;
    size_t size;
    BYTE* owned;
};

CMsgQueue::CMsgQueue(DWORD maxChunks) : m_maxChunks(maxChunks)
{
    g_TraceLog.TraceD(kTraceFlags, "CMsgQueue created (max %u waiting packets)", maxChunks);
}

CMsgQueue::~CMsgQueue()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    ClearLocked();
    g_TraceLog.TraceD(kTraceFlags, "CMsgQueue destroyed");
}

void CMsgQueue::Reset()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    ClearLocked();
    g_TraceLog.TraceD(kTraceFlags, "CMsgQueue reset");
}

// One line per resynchronisation, written when the stream is found again (or
// given up), with the bytes skipped: a flood of 0xFE bytes, each one the start
// of another bad header, must not write lines by the byte.
void CMsgQueue::ReportResync()
{
    if (m_skipped == 0) return;
    TRACE_LIMITED(TraceI, kTraceFlags, "Found a bad packet. Do re-header: %llu bytes skipped",
                  static_cast<unsigned long long>(m_skipped));
    m_skipped = 0;
}

void CMsgQueue::ClearLocked()
{
    ReportResync();
    while (BYTE* p = m_readyHead) {
        m_readyHead = GetLink(p);
        ReleasePacketBlock(p);
    }
    m_readyTail = nullptr;
    m_readyCount = 0;
    ReleasePacketBlock(m_packet);
    m_packet = nullptr;
    m_packetSize = m_packetFill = 0;
    m_headerFill = 0;
    m_lastSeq = 0;
    m_rescanCredit = 0;
}

uint64_t CMsgQueue::GetPartialPacketMark()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return (m_packet || m_headerFill > 0) ? m_packetSerial : 0;
}

WORD CMsgQueue::GetLastSeq()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_lastSeq;
}

bool CMsgQueue::IsIdle()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_headerFill == 0 && !m_packet && !m_readyHead;
}

void CMsgQueue::NoteReadInPlace(WORD seq, DWORD size)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_rescanCredit += kRescanPerByte * size;
    if (m_rescanCredit > kRescanCap) m_rescanCredit = kRescanCap;
    m_lastSeq = seq;
}

HRESULT CMsgQueue::Append(const BYTE* data, DWORD size) { return Take(data, size, false); }

HRESULT CMsgQueue::AppendDatagram(const BYTE* data, DWORD size) { return Take(data, size, true); }

HRESULT CMsgQueue::Take(const BYTE* data, DWORD size, bool datagram)
{
    if (!data || size == 0) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_readyCount >= m_maxChunks) {
        TRACE_LIMITED(TraceW, kTraceFlags, "CMsgQueue::Append: %u packets wait untaken; block refused", m_readyCount);
        return E_OUTOFMEMORY;
    }
    m_rescanCredit += kRescanPerByte * size;
    if (m_rescanCredit > kRescanCap) m_rescanCredit = kRescanCap;
    Feed(data, size, datagram);
    return S_OK;
}

HRESULT CMsgQueue::GetNextPacket(CNetData* packet)
{
    if (!packet) return E_FAIL;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    BYTE* p = m_readyHead;
    if (!p) return E_FAIL;
    m_readyHead = GetLink(p);
    if (!m_readyHead) m_readyTail = nullptr;
    m_readyCount--;
    packet->SetHeader(p, NETDATA_HEADER_SIZE);
    packet->AttachBuffer(p);
    // In order or not, the packet goes out now and its Seq is what we ack.
    m_lastSeq = packet->Seq;
    return S_OK;
}

// Scans the block, and before the rest of it the tail of every damaged packet
// found on the way (the stream is searched again from the byte after a damaged
// packet's 0xFE, exactly as if its bytes were still queued). A datagram is
// scanned with its end as a bound, and nothing of it is left waiting.
void CMsgQueue::Feed(const BYTE* data, size_t size, bool datagram)
{
    Source cur{data, size, nullptr};
    std::vector<Source> below; // allocates only when damaged packets nest
    size_t belowBytes = 0;     // bytes still to scan in `below`
    for (;;) {
        if (cur.size == 0) {
            ReleasePacketBlock(cur.owned);
            if (below.empty()) break;
            cur = below.back();
            below.pop_back();
            belowBytes -= cur.size;
            continue;
        }
        // Bytes from here to the datagram's end (the stream has none).
        const size_t left = datagram ? cur.size + belowBytes : SIZE_MAX;
        BYTE* damaged = Step(cur.data, cur.size, left);
        if (!damaged) continue;
        size_t n = PacketSizeOf(damaged);
        if (m_rescanCredit < n) {
            TRACE_LIMITED(TraceI, kTraceFlags, "Damaged packet of %zu bytes dropped without rescan", n);
            ReleasePacketBlock(damaged);
            continue;
        }
        try {
            below.push_back(cur);
        } catch (const std::bad_alloc&) {
            ReleasePacketBlock(damaged);
            continue;
        }
        belowBytes += cur.size;
        m_rescanCredit -= n;
        cur = Source{damaged + 1, n - 1, damaged};
    }
    if (datagram) DropDatagramRest();
}

// The end of a datagram: fewer than 40 bytes gathered for a header (a packet
// that started in it would have had to fit it) are no packet, and the next
// datagram starts afresh. One line for what the datagram lost.
void CMsgQueue::DropDatagramRest()
{
    m_skipped += m_headerFill + m_packetFill;
    m_headerFill = 0;
    ReleasePacketBlock(m_packet);
    m_packet = nullptr;
    m_packetSize = m_packetFill = 0;
    ReportResync();
}

// One parsing step over the front of (data, size), which it advances; left is
// the number of bytes from data to the end of the datagram (SIZE_MAX in a
// stream). Returns a damaged packet (whose buffer the caller then owns) or
// null.
BYTE* CMsgQueue::Step(const BYTE*& data, size_t& size, size_t left)
{
    if (m_packet) {
        size_t take = m_packetSize - m_packetFill;
        if (take > size) take = size;
        memcpy(m_packet + m_packetFill, data, take);
        m_packetFill += take;
        data += take;
        size -= take;
        return m_packetFill == m_packetSize ? CompletePacket() : nullptr;
    }

    if (m_headerFill == 0 && size >= NETDATA_HEADER_SIZE) {
        // The whole header is in the block: judge it in place; the next step
        // copies header and payload together.
        if (StartPacket(data, left)) return nullptr;
        // No dump of the rejected bytes: they are not a header, so they may
        // well be payload (the inside of a damaged packet), and payloads carry
        // passwords.
        const BYTE* fe = static_cast<const BYTE*>(memchr(data + 1, NETDATA_MAGIC, size - 1));
        size_t skip = fe ? static_cast<size_t>(fe - data) : size;
        m_skipped += skip; // reported once, when the stream is found again
        data += skip;
        size -= skip;
        return nullptr;
    }

    // Gather the header across blocks; fewer than 40 bytes are never judged.
    if (m_headerFill == 0) m_packetSerial++;
    size_t take = NETDATA_HEADER_SIZE - m_headerFill;
    if (take > size) take = size;
    memcpy(m_header + m_headerFill, data, take);
    m_headerFill += static_cast<DWORD>(take);
    data += take;
    size -= take;
    if (m_headerFill < NETDATA_HEADER_SIZE) return nullptr;

    // Room for the packet: its header and what the datagram holds behind it.
    if (StartPacket(m_header, left == SIZE_MAX ? SIZE_MAX : NETDATA_HEADER_SIZE + (left - take))) {
        memcpy(m_packet, m_header, NETDATA_HEADER_SIZE);
        m_packetFill = NETDATA_HEADER_SIZE;
        m_headerFill = 0;
        return m_packetFill == m_packetSize ? CompletePacket() : nullptr;
    }
    // No dump: see above.
    const BYTE* fe = static_cast<const BYTE*>(memchr(m_header + 1, NETDATA_MAGIC, NETDATA_HEADER_SIZE - 1));
    if (!fe) {
        // Nothing to keep; the bytes that follow are judged next.
        m_skipped += NETDATA_HEADER_SIZE;
        m_headerFill = 0;
        return nullptr;
    }
    size_t skip = static_cast<size_t>(fe - m_header);
    m_skipped += skip;
    memmove(m_header, fe, NETDATA_HEADER_SIZE - skip);
    m_headerFill = static_cast<DWORD>(NETDATA_HEADER_SIZE - skip);
    return nullptr;
}

// Judges a 40-byte header and, when it is sound, allocates its packet. A
// packet that cannot be allocated counts as a bad header: the stream moves on.
// So does one bigger than room, the bytes its datagram holds from its header
// on: a datagram holds whole packets, so that header is none (a forged or
// stray one), and it must not swallow what the next datagrams bring.
bool CMsgQueue::StartPacket(const BYTE* header, size_t room)
{
    if (header[0] != NETDATA_MAGIC || NetByteSum(header, NETDATA_HEADER_SIZE) != 0) return false;
    size_t size = PacketSizeOf(header);
    if (size - NETDATA_HEADER_SIZE > NETDATA_MAX_LENGTH) {
        TRACE_LIMITED(TraceI, kTraceFlags, "Packet length %zu above the limit", size - NETDATA_HEADER_SIZE);
        return false;
    }
    if (size > room) return false; // counted with the bytes skipped
    ReportResync();
    // Not zero-filled: every byte is written before the packet is read.
    BYTE* p = AllocPacketBlock(LinkOffset(size) + sizeof(BYTE*));
    if (!p) {
        g_TraceLog.TraceW(kTraceFlags, "No memory for a packet of %zu bytes.", size);
        return false;
    }
    m_packet = p;
    m_packetSerial++;
    m_packetSize = size;
    m_packetFill = 0;
    return true;
}

BYTE* CMsgQueue::CompletePacket()
{
    BYTE* p = m_packet;
    m_packet = nullptr;
    m_packetSize = m_packetFill = 0;
    CNetData header;
    header.SetHeader(p, NETDATA_HEADER_SIZE);
    if (header.CheckBodySum(p) != 0) {
        // Only the header is dumped: payloads carry passwords.
        static CTraceRateLimit s_limit;
        DWORD heldBack = 0;
        if (s_limit.Allow(&heldBack)) {
            g_TraceLog.TraceI(kTraceFlags, "CRC is wrong (%u such lines held back)", heldBack);
            g_TraceLog.TraceDump(TRACE_VERBOSE | kTraceFlags, p, NETDATA_HEADER_SIZE);
        }
        return p;
    }
    SetLink(p, nullptr);
    if (m_readyTail)
        SetLink(m_readyTail, p);
    else
        m_readyHead = p;
    m_readyTail = p;
    m_readyCount++;
    return nullptr;
}
