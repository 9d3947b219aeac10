/*
 * Checks an intrusive doubly linked list: items carry their own prev and next links from
 * CMiniVectorNode, and the list keeps head, tail and count. Each test changes a list by insertion,
 * removal, append, pop or move, then Values walks it both ways to prove that the links, the ends
 * and the count still agree.
 */
#include "MiniVector.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The list links these objects only through their inherited prev and next fields, and each test
// declares its items before its lists, so the items outlive them.
struct Item : CMiniVectorNode {
    explicit Item(int v) : value(v) {}
    int value;
};

// Walks the list both ways and checks the links agree with the count.
std::vector<int> Values(const CMiniVector<Item>& list)
{
    std::vector<int> forward;
    for (Item* p = list.GetHead(); p; p = CMiniVector<Item>::Next(p)) forward.push_back(p->value);
    std::vector<int> backward;
    // Inserting at the front turns the tail-first walk back into head-first order: for 1 2 3 it
    // yields 3, then 2 3, then 1 2 3, which compares directly with forward.
    for (Item* p = list.GetTail(); p; p = CMiniVector<Item>::Prev(p)) backward.insert(backward.begin(), p->value);
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(forward.size(), list.GetCount());
    if (list.GetCount() == 0) {
        EXPECT_EQ(list.GetHead(), nullptr);
        EXPECT_EQ(list.GetTail(), nullptr);
    } else {
        // The end links must be null, or either walk above would run past the ends.
        EXPECT_EQ(list.GetHead()->prev, nullptr);
        EXPECT_EQ(list.GetTail()->next, nullptr);
    }
    return forward;
}

TEST(MiniVectorTest, NullPositionOnEmptyListMakesHeadAndTail)
{
    Item a(1), b(2);
    CMiniVector<Item> l1;
    // With no position, both insert functions make the item the only node, head and tail at once.
    l1.InsertBefore(nullptr, &a);
    EXPECT_EQ(l1.GetHead(), &a);
    EXPECT_EQ(l1.GetTail(), &a);
    EXPECT_EQ(Values(l1), std::vector<int>({1}));

    CMiniVector<Item> l2;
    l2.InsertAfter(nullptr, &b);
    EXPECT_EQ(l2.GetHead(), &b);
    EXPECT_EQ(l2.GetTail(), &b);
    EXPECT_EQ(Values(l2), std::vector<int>({2}));
}

TEST(MiniVectorTest, InsertsAtEveryPosition)
{
    Item a(1), b(2), c(3), d(4), e(5), f(6);
    CMiniVector<Item> l;
    l.InsertBefore(nullptr, &c); // 3
    l.InsertAfter(nullptr, &a);  // 1 3         (null position: new head)
    l.InsertBefore(&c, &b);      // 1 2 3
    l.InsertAfter(&c, &e);       // 1 2 3 5     (after the tail: new tail)
    l.InsertBefore(&e, &d);      // 1 2 3 4 5
    l.InsertBefore(&a, &f);      // 6 1 2 3 4 5 (before the head: new head)
    EXPECT_EQ(Values(l), std::vector<int>({6, 1, 2, 3, 4, 5}));
    EXPECT_EQ(l.GetHead(), &f);
    EXPECT_EQ(l.GetTail(), &e);
}

TEST(MiniVectorTest, RemoveHeadMiddleTailAndOnly)
{
    Item a(1), b(2), c(3), d(4);
    CMiniVector<Item> l;
    for (Item* p : {&a, &b, &c, &d}) l.PushBack(p);
    EXPECT_EQ(l.Remove(&b), &b);
    EXPECT_EQ(Values(l), std::vector<int>({1, 3, 4}));
    EXPECT_EQ(l.Remove(&a), &a);
    EXPECT_EQ(Values(l), std::vector<int>({3, 4}));
    EXPECT_EQ(l.Remove(&d), &d);
    EXPECT_EQ(Values(l), std::vector<int>({3}));
    EXPECT_EQ(l.Remove(&c), &c);
    EXPECT_EQ(Values(l), std::vector<int>());
    // Removing from an empty list returns null and changes nothing.
    EXPECT_EQ(l.Remove(&c), nullptr);
    EXPECT_EQ(l.GetCount(), 0u);
}

TEST(MiniVectorTest, RemoveLeavesTheItemsOwnLinksForAWalker)
{
    Item a(1), b(2), c(3);
    CMiniVector<Item> l;
    for (Item* p : {&a, &b, &c}) l.PushBack(p);
    // A walker that removes as it goes may still step from the removed item.
    int visited = 0;
    for (Item* p = l.GetHead(); p;) {
        Item* removed = l.Remove(p);
        // Remove leaves the removed item's next link in place, so the walker steps on to b and
        // then c; if that link were cleared, visited would stop at 1.
        p = CMiniVector<Item>::Next(removed);
        visited++;
    }
    EXPECT_EQ(visited, 3);
    EXPECT_TRUE(l.IsEmpty());
}

TEST(MiniVectorTest, AppendListMovesEverythingAndEmptiesTheOther)
{
    Item a(1), b(2), c(3), d(4);
    CMiniVector<Item> l, other, empty;
    l.PushBack(&a);
    other.PushBack(&b);
    other.PushBack(&c);
    // All of other's nodes move onto l's tail and other is left empty, as Values(other) checks.
    l.AppendList(&other);
    EXPECT_EQ(Values(l), std::vector<int>({1, 2, 3}));
    EXPECT_EQ(Values(other), std::vector<int>());

    l.AppendList(&empty);
    EXPECT_EQ(Values(l), std::vector<int>({1, 2, 3}));

    empty.AppendList(&l); // into an empty list
    EXPECT_EQ(Values(empty), std::vector<int>({1, 2, 3}));
    EXPECT_EQ(Values(l), std::vector<int>());
    // The push lands after 3, so appending into an empty list set its tail as well.
    empty.PushBack(&d);
    EXPECT_EQ(Values(empty), std::vector<int>({1, 2, 3, 4}));
}

TEST(MiniVectorTest, PopFrontAndMove)
{
    Item a(1), b(2);
    CMiniVector<Item> l;
    l.PushBack(&a);
    l.PushBack(&b);
    // The moved-from list is left empty rather than sharing the nodes.
    CMiniVector<Item> moved(std::move(l));
    EXPECT_EQ(Values(l), std::vector<int>());
    EXPECT_EQ(moved.PopFront(), &a);
    EXPECT_EQ(moved.PopFront(), &b);
    EXPECT_EQ(moved.PopFront(), nullptr);
}

} // namespace
