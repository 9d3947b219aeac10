// The two process-wide timer queues on which every framed link's keep-alive tick
// runs (one for TCP links, one for UDP links), created on first use. Their
// destructors delete the queue, every timer still on it, and wait for ticks in
// progress. ReleasePingTimerQueues runs at shut-down (the service's
// Uninitialize); GlobalShutdown releases what is left.
#pragma once

#include "StaticSingleton.h"
#include "TimerQueue.h"
#include "Types.h"

class CTcpBaseGlobalTimerQueue : public StaticSingleton<CTcpBaseGlobalTimerQueue> {
public:
    // The TCP links' queue, created on first use.
    static HRESULT GetTimerQueue(HANDLE* queue);
    ~CTcpBaseGlobalTimerQueue() override;

private:
    friend class StaticSingleton<CTcpBaseGlobalTimerQueue>;
    // Made with the instance, under the singleton's creation lock, so two links
    // starting at once share one queue.
    CTcpBaseGlobalTimerQueue() : m_queue(CreateTimerQueue()) {}
    HANDLE m_queue;
};

class CUdpBaseGlobalTimerQueue : public StaticSingleton<CUdpBaseGlobalTimerQueue> {
public:
    static HRESULT GetTimerQueue(HANDLE* queue);
    ~CUdpBaseGlobalTimerQueue() override;

private:
    friend class StaticSingleton<CUdpBaseGlobalTimerQueue>;
    CUdpBaseGlobalTimerQueue() : m_queue(CreateTimerQueue()) {}
    HANDLE m_queue;
};

// Destroys both queues (creating an instance that does not exist yet).
void ReleasePingTimerQueues();
