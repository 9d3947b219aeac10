/*
 * Checks CWorkItemQueue through TestQueue: a queue refuses every operation until Open, hands items
 * out first in first out through Pop or PopAll, and on Close frees whatever it still holds through
 * the FreeItem override, head first. Close also wakes every blocked waiting Pop with
 * E_QUEUE_CLOSED, and the queue stays closed until Open is called again. Items pass in and out by
 * node pointer; once popped they are the caller's to free.
 */
#include "WorkItemQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Item : CMiniVectorNode {
    explicit Item(int v) : value(v) {}
    int value;
};

// Records the items the queue frees on close, in order.
class TestQueue : public CWorkItemQueue {
public:
    // Calling Close while the TestQueue is still whole lets it reach this FreeItem override and
    // record what it frees.
    ~TestQueue() override { Close(); }
    std::vector<int> freed;

protected:
    // Deletes the item, so any item still queued at Close must come from new; the tests using
    // stack items take them all out first.
    void FreeItem(CMiniVectorNode** item) override
    {
        Item* p = static_cast<Item*>(*item);
        freed.push_back(p->value);
        delete p;
        *item = nullptr;
    }
};

TEST(WorkItemQueueTest, NewQueueIsClosedUntilOpened)
{
    TestQueue q;
    Item a(1);
    CMiniVectorNode* out = nullptr;
    EXPECT_EQ(q.Push(&a), E_QUEUE_CLOSED);
    EXPECT_EQ(q.Pop(&out, FALSE), E_QUEUE_CLOSED);
    // A waiting Pop on a closed queue returns at once instead of blocking, and leaves out
    // untouched.
    EXPECT_EQ(q.Pop(&out, TRUE), E_QUEUE_CLOSED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(q.Open(), S_OK);
    EXPECT_EQ(q.Push(&a), S_OK);
    EXPECT_EQ(q.Pop(&out, FALSE), S_OK);
    EXPECT_EQ(out, &a);
}

TEST(WorkItemQueueTest, FifoAndEmptyWithoutWaiting)
{
    TestQueue q;
    q.Open();
    CMiniVectorNode* out = nullptr;
    EXPECT_EQ(q.Pop(&out, FALSE), E_QUEUE_EMPTY);
    Item items[] = {Item(1), Item(2), Item(3)};
    for (Item& i : items) ASSERT_EQ(q.Push(&i), S_OK);
    EXPECT_EQ(q.GetCount(), 3u);
    for (int expect = 1; expect <= 3; expect++) {
        // A waiting Pop returns at once while items are queued.
        ASSERT_EQ(q.Pop(&out, TRUE), S_OK);
        EXPECT_EQ(static_cast<Item*>(out)->value, expect);
    }
    EXPECT_EQ(q.Pop(&out, FALSE), E_QUEUE_EMPTY);
}

TEST(WorkItemQueueTest, PopAllTakesEverythingInOrder)
{
    TestQueue q;
    CMiniVector<Item> taken;
    EXPECT_EQ(q.PopAll(&taken, FALSE), E_QUEUE_CLOSED);
    q.Open();
    EXPECT_EQ(q.PopAll(&taken, FALSE), E_QUEUE_EMPTY);
    Item items[] = {Item(1), Item(2), Item(3)};
    Item kept(0);
    // Already in the list before PopAll, so the expected order is 0, 1, 2, 3.
    taken.PushBack(&kept); // appended behind what the caller already holds
    for (Item& i : items) ASSERT_EQ(q.Push(&i), S_OK);
    ASSERT_EQ(q.PopAll(&taken, TRUE), S_OK);
    EXPECT_EQ(q.GetCount(), 0u);
    std::vector<int> values;
    for (Item* p = taken.GetHead(); p; p = CMiniVector<Item>::Next(p)) values.push_back(p->value);
    EXPECT_EQ(values, std::vector<int>({0, 1, 2, 3}));
    q.Close();
    EXPECT_TRUE(q.freed.empty()); // taken items are the caller's
}

TEST(WorkItemQueueTest, CloseFreesHeadFirstAndRefusesUntilReopened)
{
    TestQueue q;
    q.Open();
    for (int v = 1; v <= 3; v++) ASSERT_EQ(q.Push(new Item(v)), S_OK);
    EXPECT_EQ(q.Close(), S_OK);
    EXPECT_EQ(q.freed, std::vector<int>({1, 2, 3}));
    EXPECT_EQ(q.GetCount(), 0u);
    Item a(9);
    EXPECT_EQ(q.Push(&a), E_QUEUE_CLOSED);
    // A second Close finds nothing to free, so the freed list stays at three.
    EXPECT_EQ(q.Close(), S_OK); // again: nothing left to free
    EXPECT_EQ(q.freed.size(), 3u);
    q.Open();
    // The destructor's Close frees this item, making the freed list 1, 2, 3, 4.
    ASSERT_EQ(q.Push(new Item(4)), S_OK);
    // The destructor closes and frees what is left.
}

TEST(WorkItemQueueTest, WaitingPopBlocksUntilPush)
{
    TestQueue q;
    q.Open();
    std::atomic<int> got{0};
    std::thread consumer([&] {
        CMiniVectorNode* out = nullptr;
        if (q.Pop(&out, TRUE) == S_OK) got = static_cast<Item*>(out)->value;
    });
    // Gives the consumer time to block; got still 0 shows the Pop is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got.load(), 0);
    Item a(7);
    ASSERT_EQ(q.Push(&a), S_OK);
    consumer.join();
    EXPECT_EQ(got.load(), 7);
}

TEST(WorkItemQueueTest, CloseWakesEveryWaitingPop)
{
    TestQueue q;
    q.Open();
    std::vector<HRESULT> results(3, S_OK);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([&, i] {
            CMiniVectorNode* out = nullptr;
            results[i] = q.Pop(&out, TRUE);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(q.Close(), S_OK);
    for (auto& t : waiters) t.join();
    for (HRESULT hr : results) EXPECT_EQ(hr, E_QUEUE_CLOSED);
}

TEST(WorkItemQueueTest, ManyProducersOneConsumerLoseNothing)
{
    TestQueue q;
    q.Open();
    constexpr int kProducers = 4, kEach = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++)
        producers.emplace_back([&, p] {
            // Values encode the producer: producer 2's item 5 is 2 * 2000 + 5 = 4005, and 4005 /
            // 2000 gives back 2.
            for (int i = 0; i < kEach; i++) ASSERT_EQ(q.Push(new Item(p * kEach + i)), S_OK);
        });
    std::vector<int> lastPerProducer(kProducers, -1);
    for (int n = 0; n < kProducers * kEach; n++) {
        CMiniVectorNode* out = nullptr;
        ASSERT_EQ(q.Pop(&out, TRUE), S_OK);
        Item* item = static_cast<Item*>(out);
        int p = item->value / kEach;
        // Each producer's items come out in the order it pushed them.
        EXPECT_GT(item->value, lastPerProducer[p]);
        lastPerProducer[p] = item->value;
        // A popped item belongs to the consumer, so it frees it here.
        delete item;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(q.GetCount(), 0u);
}

} // namespace
