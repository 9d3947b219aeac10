// CAclListReader: reads the server's ACL lists (the list of a computer
// connect, and each Mt 102) into each user's rule set on a thread of its own,
// for the peer manager, which then puts the whole list's sets in force in one
// step. Neither the server link's receive thread, which carries the relayed
// frames and the answers to forwarded requests, nor the main thread, which
// runs sign-in and shut-down, waits for the documents: the rules in force
// stay as they are until a list is read.
//
// What one list may cost is bounded (ACL_LIST_XML_BUDGET); the documents past
// the budget are refused unread, and their users reach nothing.
//
// Order: lists are read one at a time, in the order they were handed over. A
// newer list replaces one still waiting; the one under way is read to its end
// and put in force first, so an older list never lands after a newer one, and
// a server that sends list after list still has each read land in turn. The
// read list's sets replace every stored entry; the users at the peers'
// addresses are the peers' own (each peer renews its rules for whoever it has
// then), so a logon that came meanwhile is kept.
//
// Owned by the peer manager. Threads: Submit, Cancel and WaitIdle from any
// thread; Stop from the owner before it goes; the apply function on the
// reader's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ComputerProtEntries.h"
#include "Types.h"
#include "UserACL.h"

// The reading work (in the units of CXmlBudget, about one TinyXML object
// each) that the documents of one list may cost together. The largest list of
// a network is 4,096 users' documents of ports, each as dense as 64 KiB can
// hold (1,557 one-digit ports, 9,212 units): 37.7 million units, which this
// budget holds with a fifth to spare (a server that writes every Port with a
// closing tag of its own needs 5 % more), so every list of documents of ports
// loads whole: 4,096 users with documents of 2.1 KB (about 280 units each) or
// of 1,400 ports (about 8,500) among them. A unit costs about as much whatever
// the documents hold (0.1 to 0.15 microseconds on a warm heap), so no list
// costs this thread much more than the largest network's does; one of
// documents of 16,000 empty elements has its first 1,736 read and the rest
// refused.
constexpr size_t ACL_LIST_XML_BUDGET = 44u * 1024 * 1024;

// What reading one list gave.
struct CAclListRead {
    CUserAclSets Sets;  // each listed user's rule set; a refused user's admits nothing
    DWORD Documents = 0; // documents in the list
    DWORD Skipped = 0;   // not inflated, not an ACL document or no memory: their users reach nothing
    DWORD Refused = 0;   // past the budget
    DWORD LockedOut = 0; // users that reach nothing for a refused document (listed again: the last entry counts)
    size_t Spent = 0;    // units of the budget spent
    bool Cancelled = false; // ended early by a cancel; Sets is then not to be used
};

class CAclListReader {
public:
    typedef CProtList<COMPUTERPROT_ACLENTRY> CList;
    typedef std::function<void(CAclListRead&)> Apply;

    // apply gets each list read whole, on the reader's thread.
    explicit CAclListReader(Apply apply) : m_apply(std::move(apply)) {}
    ~CAclListReader() { Stop(); }
    CAclListReader(const CAclListReader&) = delete;
    CAclListReader& operator=(const CAclListReader&) = delete;

    // Hands a list over (its packed documents are shared, not copied): it
    // replaces a list not yet started. Starts the thread at the first list.
    // E_UNEXPECTED once stopped, E_OUTOFMEMORY when no thread can be made (the
    // rules in force stay); traced.
    HRESULT Submit(CList&& list);
    // Drops the list waiting and ends the read under way (the link went down:
    // the next connect brings its own list).
    void Cancel();
    // Whether no list waits or is being read (or applied) within the time.
    bool WaitIdle(DWORD timeoutMs);
    // Cancel, then the thread is joined: it ends within one document's read
    // or one apply. Later Submits are refused.
    void Stop();

    // Reads a list's documents, one at a time, inflating each only when it is
    // read, charging each to a budget of that many units (CXmlBudget);
    // stops (Cancelled) as soon as cancelled() says so between two documents.
    // A document that does not inflate or parse is not read, and its user gets
    // a set that admits nothing (Everyone's rule may admit more than the
    // document did); once the budget is spent, the document that did not fit
    // and every later one are refused unread, and each of their users too
    // gets a set that admits nothing. So does a user whose document finds no
    // memory to be read; one whose set finds none to be kept is left out, and
    // Everyone's set with it, so that no user falls to Everyone's rule for
    // want of memory. A later entry of the same user replaces an earlier one.
    // Refusals are written at warning level (rate-limited), and a list that
    // refused any document says once, at warning level, how many users reach
    // nothing for it. Any thread.
    static void Read(const CMiniVector<COMPUTERPROT_ACLENTRY>& list, size_t budget,
                     const std::function<bool()>& cancelled, CAclListRead* out);

private:
    void _Run();

    const Apply m_apply;
    std::mutex m_lock; // guards the fields below
    std::condition_variable m_wake; // a list or the stop
    std::condition_variable m_idle; // nothing waits or runs
    std::unique_ptr<CList> m_pending; // the list to read next
    bool m_busy = false;              // a list is being read or applied
    bool m_stopping = false;
    std::thread m_thread;                  // started by the first Submit
    std::atomic<uint64_t> m_generation{0}; // written under m_lock: each Cancel and Stop ends the read under way
};
