#include "ThreadEnd.h"

CThreadEndKey::CThreadEndKey(void (*release)(void*)) noexcept : m_made(pthread_key_create(&m_key, release) == 0) {}

bool CThreadEndKey::Register(void* value) noexcept
{
    return m_made && value && pthread_setspecific(m_key, value) == 0;
}
