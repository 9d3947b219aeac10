/*
 * Reads and writes the two values kept from the last sign-in status, this computer's id and the
 * server's information, in the process-wide CClientDBStructCacheInternal singleton. Each call
 * copies under the singleton's recursive mutex, so no reader sees an OMServerInfo half-written by
 * another thread.
 */
#include "ClientDBStructCache.h"

#include "Result.h"

namespace ClientDB {

HRESULT GetLocalComputerId(GUID* id)
{
    CClientDBStructCacheInternal* cache = CClientDBStructCacheInternal::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(cache->m_lock);
    // A NULL pointer skips the copy and the call still returns S_OK.
    if (id) *id = cache->m_localComputerId;
    return S_OK;
}

HRESULT SetLocalComputerId(const GUID& id)
{
    CClientDBStructCacheInternal* cache = CClientDBStructCacheInternal::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(cache->m_lock);
    cache->m_localComputerId = id;
    return S_OK;
}

HRESULT GetServerInfo(OMServerInfo* info)
{
    CClientDBStructCacheInternal* cache = CClientDBStructCacheInternal::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(cache->m_lock);
    if (info) *info = cache->m_serverInfo;
    return S_OK;
}

HRESULT SetServerInfo(const OMServerInfo& info)
{
    CClientDBStructCacheInternal* cache = CClientDBStructCacheInternal::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(cache->m_lock);
    cache->m_serverInfo = info;
    return S_OK;
}

} // namespace ClientDB
