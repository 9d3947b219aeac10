/*
 * Drains the transport's outgoing queue onto its bridges from a one-shot windowed timer. Each pass
 * of Run walks the bridge map by ascending id and asks the queue for one chunk for each bridge
 * that is active or connected and ready to send. It stamps data chunks and RAKs with the send time
 * and hands the chunk to the bridge. Passes repeat until no bridge is eligible or none had data.
 * Chunks the queue fails or gives up on go back to the transport through OnSent with bridge id 0;
 * queue waits and send failures re-arm the timer for 10 s.
 */
#include "PacketScheduler.h"

#include "P2PClock.h"
#include "P2PTrace.h"

CPacketScheduler::CPacketScheduler(CP2PTransportPacketSchedulerSink* sink, CP2PTransportBridgeEventSink* transport,
                                   COutgoingMessageQueue* queue)
    : m_pSink(sink), m_pTransport(transport), m_pQueue(queue)
{
}

// Killing the timers here means no scheduler timer is delivered to the destroyed object.
CPacketScheduler::~CPacketScheduler() { P2PKillAllTimers(this); }

void CPacketScheduler::SignalDataToSend()
{
    if (m_fTimerArmed) return;
    P2PSetTimer(this, P2P_SCHEDULER_TIMER, 0, 0);
    m_fTimerArmed = true;
}

void CPacketScheduler::RetryLater()
{
    P2PSetTimer(this, P2P_SCHEDULER_TIMER, P2P_SCHEDULER_RETRY_MS, 0);
    m_fTimerArmed = true;
}

void CPacketScheduler::OnTimer(UINT eventId, UINT, DWORD)
{
    if (eventId != P2P_SCHEDULER_TIMER) return;
    // The timer is killed before Run, so each arming gives exactly one run.
    P2PKillTimer(this, P2P_SCHEDULER_TIMER, 0);
    Run();
    m_fTimerArmed = false;
}

void CPacketScheduler::Run()
{
    // A nested Run started from inside a pass, through a bridge's Send or the transport's OnSent,
    // returns at once and the outer walk goes on.
    if (m_fRunning) return;
    m_fRunning = true;
    if (m_pSink && m_pTransport && m_pQueue) {
        for (;;) {
            BridgeMap& map = m_pSink->GetBridgeMap();
            if (map.empty()) break;
            bool anyEligible = false;
            bool active = false;
            // The map may change under a bridge's Send (a failure closes the
            // bridge): walk by id, looking each one up again.
            DWORD nextId = 0;
            for (;;) {
                // lower_bound finds the next id at or after nextId even when bridges were added or
                // removed since the last step.
                auto it = map.lower_bound(nextId);
                if (it == map.end()) break;
                DWORD bridgeId = it->first;
                nextId = bridgeId + 1;
                BridgeProps* props = it->second.get();
                if (!props || !props->bridge || !(props->fActive || props->fConnected) ||
                    !props->bridge->IsReadyToSend())
                    continue;
                anyEligible = true;
                BOOL retryLater = FALSE;
                if (!m_pQueue->HasDataForBridge(bridgeId, &retryLater)) {
                    if (retryLater) RetryLater();
                    // For id 0xFFFFFFFF, nextId wraps to 0 and would restart the walk from the
                    // lowest id.
                    if (nextId == 0) break;
                    continue;
                }
                // The payload room is the chunk size less the 48-byte header, e.g. 1400 gives
                // 1352; a chunk size of 48 or less still asks for 1 byte.
                size_t maxPayload =
                    props->info.maxChunkSize > TLP_HEADER_SIZE ? props->info.maxChunkSize - TLP_HEADER_SIZE : 1;
                DWORD appId = 0, blobId = 0;
                CMessageBlob* giveUp = nullptr;
                CP2PTransportBridge* bridge = props->bridge;
                HRESULT hr = m_pQueue->GetNextChunk(bridgeId, 0, maxPayload, &appId, &blobId, &retryLater, &m_chunk,
                                                    &giveUp);
                if (giveUp) {
                    CMessageChunk scratch;
                    if (SUCCEEDED(giveUp->GetChunk(&scratch, P2P_GIVE_UP_CHUNK_PAYLOAD, 0, FALSE)))
                        m_pTransport->OnSent(E_FAIL, 0, scratch.Data(), scratch.Length(), giveUp->GetBlobId());
                }
                if (FAILED(hr)) {
                    m_pTransport->OnSent(hr, 0, m_chunk.Data(), m_chunk.Length(), blobId);
                    RetryLater();
                    active = true;
                } else if (retryLater) {
                    RetryLater();
                    active = true;
                } else {
                    // Data chunks and RAKs carry their send time in word A.
                    if ((m_chunk.Header().flags & 0x1CB) == 0) m_chunk.SetWordA(P2PGetTickCount());
                    active = true;
                    if (FAILED(bridge->Send(m_chunk.Data(), m_chunk.Length(), blobId))) RetryLater();
                }
                if (nextId == 0) break; // wrapped past the last id
            }
            // active is set for every bridge that had data, so the loop ends after a pass in which
            // no eligible bridge had anything queued.
            if (!anyEligible || !active) break;
        }
    }
    m_fRunning = false;
}
