// The ACL lists' own thread: take the newest list, read its documents one at
// a time within the budget, hand the sets to the peer manager.
#include "AclListReader.h"

#include <chrono>
#include <new>
#include <string>

#include "ComputerACLEntry.h"
#include "GuidText.h"
#include "MemoryStop.h"
#include "PeerMgr.h"
#include "ThreadStart.h"
#include "TraceLog.h"
#include "XmlDocumentLimits.h"

HRESULT CAclListReader::Submit(CList&& list)
{
    std::unique_ptr<CList> taken(new (std::nothrow) CList(std::move(list)));
    if (!taken) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "ACL list not read: no memory; the rules in force stay");
        return E_OUTOFMEMORY;
    }
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stopping) {
        g_TraceLog.Trace("ACL list not read: the peer manager is going");
        return E_UNEXPECTED;
    }
    if (!m_thread.joinable()) {
        if (FAILED(StartThread(&m_thread, [this] { _Run(); }))) {
            g_TraceLog.TraceE(TRACE_CAT_ALL, "ACL list not read: no thread for it; the rules in force stay");
            return E_OUTOFMEMORY;
        }
    }
    m_pending = std::move(taken); // a list not yet started is replaced
    m_wake.notify_one();
    return S_OK;
}

void CAclListReader::Cancel()
{
    std::unique_ptr<CList> dropped; // freed once the lock is let go
    std::lock_guard<std::mutex> g(m_lock);
    dropped = std::move(m_pending);
    m_generation++;
    if (!m_busy) m_idle.notify_all();
}

bool CAclListReader::WaitIdle(DWORD timeoutMs)
{
    std::unique_lock<std::mutex> g(m_lock);
    return m_idle.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return !m_pending && !m_busy; });
}

void CAclListReader::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stopping = true;
        m_pending.reset();
        m_generation++;
        m_wake.notify_one();
    }
    if (m_thread.joinable()) m_thread.join();
}

void CAclListReader::_Run()
{
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
        m_wake.wait(g, [this] { return m_pending || m_stopping; });
        if (m_stopping) break;
        std::unique_ptr<CList> list = std::move(m_pending);
        const uint64_t generation = m_generation;
        m_busy = true;
        g.unlock();

        RunOrStopForMemory("ACL list thread", [&] {
            CAclListRead read;
            Read(*list, ACL_LIST_XML_BUDGET, [&] { return m_generation.load() != generation; }, &read);
            list.reset();
            // Put in force even if a newer list came (it is applied next, so it
            // has the last word) or the link went down meanwhile (no peer is
            // made here).
            if (!read.Cancelled) m_apply(read);
        });
        list.reset();

        g.lock();
        m_busy = false;
        if (!m_pending) m_idle.notify_all();
    }
    m_busy = false;
    m_idle.notify_all();
}

void CAclListReader::Read(const CMiniVector<COMPUTERPROT_ACLENTRY>& list, size_t budget,
                          const std::function<bool()>& cancelled, CAclListRead* out)
{
    CXmlBudget xml(budget);
    const bool bulk = list.GetCount() > PEER_DETAILED_LIST_MAX;
    // The set of every user whose document is not read (null when even it
    // finds no memory: a null set admits nothing too).
    const std::shared_ptr<const CAclRuleSet> nothing = CAclRuleSet::Build(ACL_MODE_RULES, nullptr);
    // Set once a user's set could not be kept: Everyone's rule is then left
    // out of this list, so that user, as every user without a set of its own,
    // falls to the default rule, which admits nothing.
    bool everyoneWithheld = false;
    DWORD notKept = 0;
    DWORD held;
    {
        CTraceDetailHold hold(bulk);
        std::string document;
        for (const COMPUTERPROT_ACLENTRY* item = list.GetHead(); item;
             item = CMiniVector<COMPUTERPROT_ACLENTRY>::Next(item)) {
            if (cancelled()) {
                out->Cancelled = true;
                break;
            }
            out->Documents++;
            char user[GUID_TEXT_SIZE]; // no allocation: the lines below are written when memory runs out too
            GuidToString(&item->UserId, user);
            std::shared_ptr<const CAclRuleSet> rules;
            const DWORD skipped = out->Skipped;
            if (!xml.Spent()) {
                try {
                    // One document inflated at a time, and let go before the next.
                    document.clear();
                    const HRESULT unpacked = item->ACL.Unpack(document);
                    if (unpacked == E_OUTOFMEMORY) throw std::bad_alloc();
                    CComputerACLEntry entry;
                    entry.UserId = item->UserId;
                    // One that does not inflate (traced there) is not read.
                    if (SUCCEEDED(unpacked) && SUCCEEDED(entry.Parse(document, &xml))) {
                        rules = CAclRuleSet::FromEntry(entry);
                        if (!rules) {
                            TRACE_LIMITED(TraceW, TRACE_CAT_ALL,
                                          "ACL of user %s not read: no memory for its rules; the user reaches nothing",
                                          user);
                            out->Skipped++;
                        }
                    } else if (FAILED(unpacked) || !xml.Spent()) {
                        // Everyone's rule may admit more than the user's own
                        // document did: a document not read admits nothing.
                        TRACE_LIMITED(TraceW, TRACE_CAT_ALL,
                                      "ACL of user %s not read: the document is refused; the user reaches nothing",
                                      user);
                        out->Skipped++;
                    }
                } catch (const std::bad_alloc&) {
                    rules.reset();
                    TRACE_LIMITED(TraceW, TRACE_CAT_ALL,
                                  "ACL of user %s not read: no memory to read it; the user reaches nothing", user);
                    out->Skipped++;
                }
            }
            // Not read, past the budget, or no memory for the rules: fail closed.
            if (!rules) {
                if (xml.Spent()) out->Refused++;
                rules = nothing;
            }
            if (everyoneWithheld && item->UserId == ACL_USER_EVERYONE) continue;
            try {
                out->Sets[item->UserId] = std::move(rules);
            } catch (const std::bad_alloc&) {
                // Not kept (a user listed before has its node already): no
                // set of Everyone's may stand in for the one not kept.
                out->Sets.erase(ACL_USER_EVERYONE);
                everyoneWithheld = true;
                out->Skipped = skipped + 1;
                notKept++;
                TRACE_LIMITED(TraceW, TRACE_CAT_ALL,
                              "ACL of user %s not read: no memory to keep it; Everyone's rule is left out of the "
                              "list, and the user reaches nothing",
                              user);
            }
        }
        document.clear();
        document.shrink_to_fit();
        held = hold.Held();
    }
    out->Spent = budget - xml.Left();
    if (!out->Cancelled && (out->Skipped || out->Refused)) {
        // Counted on what is put in force: a user listed again has its last
        // entry's outcome.
        out->LockedOut = notKept;
        for (const auto& set : out->Sets)
            if (set.second == nothing) out->LockedOut++;
        g_TraceLog.TraceW(TRACE_CAT_ALL, "ACL list read: %u of %u documents refused, so %u users reach nothing",
                          out->Skipped + out->Refused, out->Documents, out->LockedOut);
    }
    if (out->Refused)
        g_TraceLog.TraceW(TRACE_CAT_ALL,
                          "ACL list: %u of %u documents refused unread, past the %zu units of reading one list may "
                          "cost; their users reach nothing",
                          out->Refused, out->Documents, budget);
    if (bulk && !out->Cancelled)
        g_TraceLog.Trace("ACL list of %u users read: %u skipped, %zu units of reading (%u detail lines left out)",
                         out->Documents, out->Skipped, out->Spent, held);
}
