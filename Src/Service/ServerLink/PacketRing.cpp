#include "PacketRing.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "NetData.h"

bool CPacketRing::Put(const BYTE* wire, DWORD size)
{
    // One whole packet: the run Peek hands out is walked by its headers.
    if (!wire || size < NETDATA_HEADER_SIZE || CNetData::WireLength(wire) != size - NETDATA_HEADER_SIZE ||
        size > m_capacity)
        return false;
    if (!m_block) {
        m_block.reset(new (std::nothrow) BYTE[m_capacity]);
        if (!m_block) return false;
    }
    size_t at;
    if (!m_wrapped && m_capacity - m_end >= size) {
        at = m_end;
        m_end += size;
    } else if (!m_wrapped && m_head >= size) {
        // The tail of the block is too short: the packet starts the block's
        // front, which the sender has emptied that far.
        at = 0;
        m_wrapEnd = size;
        m_wrapped = true;
    } else if (m_wrapped && m_head - m_wrapEnd >= size) {
        at = m_wrapEnd;
        m_wrapEnd += size;
    } else {
        return false;
    }
    memcpy(m_block.get() + at, wire, size);
    return true;
}

BYTE* CPacketRing::Peek(unsigned maxCount, DWORD* size, unsigned* count) const
{
    *size = 0;
    *count = 0;
    if (m_head == m_end) return nullptr; // Pop moves the front part up before this holds while wrapped
    BYTE* first = m_block.get() + m_head;
    size_t taken = 0;
    unsigned n = 0;
    while (n < maxCount && m_head + taken < m_end) {
        taken += NETDATA_HEADER_SIZE + CNetData::WireLength(first + taken);
        n++;
    }
    *size = static_cast<DWORD>(taken);
    *count = n;
    return first;
}

void CPacketRing::Pop(DWORD size)
{
    m_head += std::min<size_t>(size, m_end - m_head);
    if (m_head != m_end) return;
    // The older part is sent: the front part (if any) becomes the oldest, and
    // an empty ring starts the block afresh.
    m_head = 0;
    m_end = m_wrapped ? m_wrapEnd : 0;
    m_wrapEnd = 0;
    m_wrapped = false;
}

void CPacketRing::Clear()
{
    m_head = m_end = m_wrapEnd = 0;
    m_wrapped = false;
}
