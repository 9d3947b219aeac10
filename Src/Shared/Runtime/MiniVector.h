// CMiniVector: a doubly linked list whose items carry their own links, so that
// inserting and removing never allocates. It holds timer records, queued window
// messages, queued device frames, protocol backlogs and ACL entries.
//
// An item type derives from CMiniVectorNode (the links come first). The list
// does not own its items: it never allocates or frees them. It has no lock; the
// owner guards it. The owner walks it itself: from GetHead() by Next(), or from
// GetTail() by Prev().
#pragma once

#include <type_traits>

#include "Types.h"

// The two link words at the start of every item a CMiniVector holds.
struct CMiniVectorNode {
    CMiniVectorNode* prev = nullptr; // previous item, null at the head
    CMiniVectorNode* next = nullptr; // next item, null at the tail
};

// The untyped list every CMiniVector<T> shares. Invariants: count 0 if and
// only if head and tail are null; head->prev and tail->next are null.
class CMiniVectorBase {
public:
    CMiniVectorBase() = default;
    CMiniVectorBase(const CMiniVectorBase&) = delete;
    CMiniVectorBase& operator=(const CMiniVectorBase&) = delete;
    CMiniVectorBase(CMiniVectorBase&& other) noexcept { AppendList(&other); }
    CMiniVectorBase& operator=(CMiniVectorBase&& other) noexcept
    {
        if (this != &other) {
            m_tail = m_head = nullptr;
            m_count = 0;
            AppendList(&other);
        }
        return *this;
    }

    // Inserts item after pos; a null pos makes item the new head.
    void InsertAfter(CMiniVectorNode* pos, CMiniVectorNode* item)
    {
        m_count++;
        if (!pos) {
            item->prev = nullptr;
            item->next = m_head;
            if (m_head) m_head->prev = item;
            m_head = item;
            if (!m_tail) m_tail = item;
            return;
        }
        item->prev = pos;
        item->next = pos->next;
        pos->next = item;
        if (item->next) item->next->prev = item;
        if (pos == m_tail) m_tail = item;
    }

    // Inserts item before pos; a null pos appends at the tail (the common use).
    void InsertBefore(CMiniVectorNode* pos, CMiniVectorNode* item)
    {
        m_count++;
        if (!pos) {
            item->next = nullptr;
            item->prev = m_tail;
            if (m_tail) m_tail->next = item;
            m_tail = item;
            if (!m_head) m_head = item;
            return;
        }
        item->next = pos;
        item->prev = pos->prev;
        pos->prev = item;
        if (item->prev) item->prev->next = item;
        if (pos == m_head) m_head = item;
    }

    // Unlinks item (which must be in this list) and returns it; null when the
    // list is empty. The item's own links are left as they were, so a walker
    // may still step from it.
    CMiniVectorNode* Remove(CMiniVectorNode* item)
    {
        if (m_count == 0) return nullptr;
        if (--m_count == 0) {
            m_head = m_tail = nullptr;
            return item;
        }
        if (item == m_head) m_head = item->next;
        if (item == m_tail) m_tail = item->prev;
        if (item->next) item->next->prev = item->prev;
        if (item->prev) item->prev->next = item->next;
        return item;
    }

    // Moves every item of other to the tail of this list; other ends empty.
    void AppendList(CMiniVectorBase* other)
    {
        if (other == this || other->m_count == 0) return;
        if (m_tail) {
            m_tail->next = other->m_head;
            other->m_head->prev = m_tail;
        } else {
            m_head = other->m_head;
        }
        m_tail = other->m_tail;
        m_count += other->m_count;
        other->m_head = other->m_tail = nullptr;
        other->m_count = 0;
    }

    DWORD GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }
    CMiniVectorNode* GetHeadNode() const { return m_head; }
    CMiniVectorNode* GetTailNode() const { return m_tail; }

protected:
    CMiniVectorNode* m_tail = nullptr;
    CMiniVectorNode* m_head = nullptr;
    DWORD m_count = 0;
};

// Typed face over the shared list: CMiniVector<COMPUTERPROT_ACLENTRY>.
template <class T>
class CMiniVector : public CMiniVectorBase {
public:
    static_assert(std::is_base_of_v<CMiniVectorNode, T>, "items of a CMiniVector derive from CMiniVectorNode");

    CMiniVector() = default;
    CMiniVector(CMiniVector&&) noexcept = default;
    CMiniVector& operator=(CMiniVector&&) noexcept = default;

    void InsertAfter(T* pos, T* item) { CMiniVectorBase::InsertAfter(pos, item); }
    void InsertBefore(T* pos, T* item) { CMiniVectorBase::InsertBefore(pos, item); }
    void PushBack(T* item) { CMiniVectorBase::InsertBefore(nullptr, item); }
    T* Remove(T* item) { return static_cast<T*>(CMiniVectorBase::Remove(item)); }
    // Unlinks and returns the head, null when empty.
    T* PopFront() { return m_head ? Remove(GetHead()) : nullptr; }
    void AppendList(CMiniVector* other) { CMiniVectorBase::AppendList(other); }

    T* GetHead() const { return static_cast<T*>(m_head); }
    T* GetTail() const { return static_cast<T*>(m_tail); }
    static T* Next(const T* item) { return static_cast<T*>(item->next); }
    static T* Prev(const T* item) { return static_cast<T*>(item->prev); }
};
