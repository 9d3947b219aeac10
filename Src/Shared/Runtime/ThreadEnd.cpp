/*
 * Ties a thread's value to a pthread key whose destructor releases it when the thread ends.
 */
#include "ThreadEnd.h"

CThreadEndKey::CThreadEndKey(void (*release)(void*)) noexcept
    : m_release(release), m_made(pthread_key_create(&m_key, release) == 0)
{
}

bool CThreadEndKey::Register(void* value) noexcept
{
    return m_made && value && pthread_setspecific(m_key, value) == 0;
}

void* CThreadEndKey::Keep(void* made) noexcept
{
    if (!made || Register(made)) return made;
    // Registration was refused, so the value is freed now rather than leaked.
    m_release(made);
    return nullptr;
}
