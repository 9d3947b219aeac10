// Entry and exit lines of an operation: "+[signature]" on entry,
// "-[signature](hr=0x...)" (or "-[signature]") on exit, one level deeper in
// between, as every module of both programs traces them.
#pragma once

#include "TraceLog.h"
#include "Types.h"

class CTraceScope {
public:
    explicit CTraceScope(const char* signature) : m_signature(signature)
    {
        g_TraceLog.TraceEnter(TRACE_FLOW, "+[%s]", m_signature);
    }
    ~CTraceScope()
    {
        if (m_hasResult)
            g_TraceLog.TraceLeave(TRACE_FLOW, "-[%s](hr=0x%x)", m_signature, static_cast<unsigned>(m_hr));
        else
            g_TraceLog.TraceLeave(TRACE_FLOW, "-[%s]", m_signature);
    }
    CTraceScope(const CTraceScope&) = delete;
    CTraceScope& operator=(const CTraceScope&) = delete;

    // The result the exit line carries; returns it for `return scope.Result(hr);`.
    HRESULT Result(HRESULT hr)
    {
        m_hr = hr;
        m_hasResult = true;
        return hr;
    }

private:
    const char* m_signature;
    HRESULT m_hr = 0;
    bool m_hasResult = false;
};
