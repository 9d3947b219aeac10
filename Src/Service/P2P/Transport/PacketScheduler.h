// CPacketScheduler: moves chunks from a transport's outgoing queue onto its
// bridges, round robin: each pass gives every bridge that can send at most
// one chunk, and passes repeat while anything moves. It runs from windowed
// timer 1000 (context 0), so a burst of SignalDataToSend calls costs one run.
//
// Owned by its transport (made in CP2PTransport::Initialize). Main thread only.
#pragma once

#include "MessageChunk.h"
#include "OutgoingMessageQueue.h"
#include "TransportBridge.h"
#include "WindowedTimerHandler.h"

constexpr UINT P2P_SCHEDULER_TIMER = 1000;
constexpr UINT P2P_SCHEDULER_RETRY_MS = 10000;
// Payload of the scratch chunk reported for a blob given up after a move.
constexpr size_t P2P_GIVE_UP_CHUNK_PAYLOAD = 1000;

class CPacketScheduler : public WindowedTimerHandler {
public:
    CPacketScheduler(CP2PTransportPacketSchedulerSink* sink, CP2PTransportBridgeEventSink* transport,
                     COutgoingMessageQueue* queue);
    ~CPacketScheduler() override;
    CPacketScheduler(const CPacketScheduler&) = delete;
    CPacketScheduler& operator=(const CPacketScheduler&) = delete;

    // Arms the timer for a run on the next pass of the loop, unless armed.
    void SignalDataToSend();
    // Arms the timer for a run in 10 s.
    void RetryLater();
    void OnTimer(UINT eventId, UINT reserved, DWORD context) override;
    void Run();

    bool IsTimerArmed() const { return m_fTimerArmed; }

private:
    CP2PTransportPacketSchedulerSink* m_pSink;
    CP2PTransportBridgeEventSink* m_pTransport;
    COutgoingMessageQueue* m_pQueue;
    bool m_fRunning = false;
    bool m_fTimerArmed = false;
    CMessageChunk m_chunk;   // the chunk of each pass, reused
};
