// A virtual P2P clock for tests: installed as the P2P time source while it
// lives, it keeps the windowed timers of the transport and scheduler and
// posted events (the bridges' deliveries) in one queue ordered by due time and
// posting order, and runs them as virtual time advances. No sleeps: minutes
// of time-outs run in microseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <tuple>

#include "P2PClock.h"

class CVirtualP2PClock : public IP2PTimeSource {
public:
    // Starts near the 32-bit wrap, so that every time comparison is tested across it.
    explicit CVirtualP2PClock(DWORD start = 0xFFFF0000u) : m_start(start) { SetP2PTimeSource(this); }
    ~CVirtualP2PClock() { SetP2PTimeSource(nullptr); }

    DWORD Now() override { return static_cast<DWORD>(m_start + m_elapsed); }
    uint64_t Elapsed() const { return m_elapsed; }

    UINT SetTimer(WindowedTimerHandler* handler, UINT eventId, UINT elapse, DWORD context) override
    {
        KillTimer(handler, eventId, context);
        CItem item;
        item.handler = handler;
        item.eventId = eventId;
        item.context = context;
        item.interval = elapse;
        // 0 ms: due now, after what is already queued for now.
        Key key{m_elapsed + elapse, ++m_seq};
        m_queue.emplace(key, std::move(item));
        m_timers[{handler, eventId, context}] = key;
        return static_cast<UINT>(m_seq);
    }
    void KillTimer(WindowedTimerHandler* handler, UINT eventId, DWORD context) override
    {
        auto it = m_timers.find({handler, eventId, context});
        if (it == m_timers.end()) return;
        m_queue.erase(it->second);
        m_timers.erase(it);
    }
    void KillAllTimers(WindowedTimerHandler* handler) override
    {
        for (auto it = m_timers.begin(); it != m_timers.end();) {
            if (std::get<0>(it->first) == handler) {
                m_queue.erase(it->second);
                it = m_timers.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Runs fn after delay ms (0: on the next step, after what is already due).
    void Post(uint64_t delay, std::function<void()> fn)
    {
        CItem item;
        item.fn = std::move(fn);
        m_queue.emplace(Key{m_elapsed + delay, ++m_seq}, std::move(item));
    }

    // True when a timer of (handler, id, context) runs; its due time (virtual ms
    // from now) in *in.
    bool HasTimer(WindowedTimerHandler* handler, UINT eventId, DWORD context, uint64_t* in = nullptr) const
    {
        auto it = m_timers.find({handler, eventId, context});
        if (it == m_timers.end()) return false;
        if (in) *in = it->second.first - m_elapsed;
        return true;
    }
    size_t PendingCount() const { return m_queue.size(); }

    // Runs the earliest item, advancing time to it; false when nothing is queued
    // or the earliest lies beyond limit (elapsed ms).
    bool Step(uint64_t limit = UINT64_MAX)
    {
        if (m_queue.empty()) return false;
        auto it = m_queue.begin();
        if (it->first.first > limit) return false;
        if (it->first.first > m_elapsed) m_elapsed = it->first.first;
        CItem item = std::move(it->second);
        m_queue.erase(it);
        if (item.handler) {
            // Periodic: due again after the same interval (0 fires once).
            m_timers.erase({item.handler, item.eventId, item.context});
            if (item.interval) {
                Key key{m_elapsed + item.interval, ++m_seq};
                CItem again = item;
                m_queue.emplace(key, std::move(again));
                m_timers[{item.handler, item.eventId, item.context}] = key;
            }
            item.handler->OnTimer(item.eventId, 0, item.context);
        } else {
            item.fn();
        }
        return true;
    }
    // Runs everything due within the next ms, then sets the time to its end.
    void Advance(uint64_t ms)
    {
        uint64_t end = m_elapsed + ms;
        while (Step(end)) {
        }
        m_elapsed = end;
    }
    // Runs what is due now (0-ms timers and events posted without delay).
    void RunDue() { Advance(0); }
    // Runs until nothing is queued or limit ms have passed; true when idle.
    bool RunUntilIdle(uint64_t limit)
    {
        uint64_t end = m_elapsed + limit;
        while (Step(end)) {
        }
        return m_queue.empty();
    }

private:
    using Key = std::pair<uint64_t, uint64_t>; // due (elapsed ms), posting order
    struct CItem {
        WindowedTimerHandler* handler = nullptr; // null: an event
        UINT eventId = 0;
        DWORD context = 0;
        UINT interval = 0;
        std::function<void()> fn;
    };

    DWORD m_start;
    uint64_t m_elapsed = 0;
    uint64_t m_seq = 0;
    std::map<Key, CItem> m_queue;
    std::map<std::tuple<WindowedTimerHandler*, UINT, DWORD>, Key> m_timers;
};
