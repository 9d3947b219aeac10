#include "NatTable.h"

#include "Result.h"

namespace {

DWORD Key(BYTE protocol, WORD port)
{
    return (static_cast<DWORD>(protocol) << 16) | port;
}

} // namespace

HRESULT CNatTable::Add(DWORD address, BYTE protocol, WORD port)
{
    if (address == 0 || protocol == 0 || port == 0) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    try {
        if (m_map[address].insert(Key(protocol, port)).second) m_count++;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

BOOL CNatTable::Contains(DWORD address, BYTE protocol, WORD port)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    auto it = m_map.find(address);
    return it != m_map.end() && it->second.count(Key(protocol, port)) ? TRUE : FALSE;
}

void CNatTable::Clear()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_map.clear();
    m_count = 0;
}

void CNatTable::MoveFrom(CNatTable& other)
{
    // Both locks: the receive threads test the other table with its own lock
    // only, so a move without it would race their lookups.
    std::scoped_lock g(m_lock, other.m_lock);
    m_map.clear();
    m_map.swap(other.m_map);
    m_count = other.m_count;
    other.m_count = 0;
}

DWORD CNatTable::GetCount()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_count;
}
