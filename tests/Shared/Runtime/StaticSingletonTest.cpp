/*
 * Exercises per-type singletons that are created on first GetInstance and recorded in a
 * process-wide StaticSingletonRegistry. PeekInstance reads the current instance without creating
 * one, ReleaseInstance deletes and unregisters one type, and ReleaseAll or GlobalShutdown delete
 * everything, newest first. Destructors append their names to g_destroyed, so each test can check
 * both what was deleted and in which order.
 */
#include "StaticSingleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> g_destroyed; // names of destroyed test singletons, in order

class SingletonA : public StaticSingleton<SingletonA> {
public:
    SingletonA() { constructed++; }
    ~SingletonA() override { g_destroyed.push_back("A"); }
    // Atomic because eight threads may race into GetInstance, and the test expects only one
    // construction.
    static inline std::atomic<int> constructed{0};
};

class SingletonB : public StaticSingleton<SingletonB> {
public:
    ~SingletonB() override { g_destroyed.push_back("B"); }
};

// Created by SingletonMaker's destructor during a release loop.
class SingletonLate : public StaticSingleton<SingletonLate> {
public:
    ~SingletonLate() override { g_destroyed.push_back("Late"); }
};

class SingletonMaker : public StaticSingleton<SingletonMaker> {
public:
    ~SingletonMaker() override
    {
        g_destroyed.push_back("Maker");
        // Asks for a new singleton while ReleaseAll is running; the test expects that one to be
        // deleted too, leaving the count at zero.
        SingletonLate::GetInstance();
    }
};

class SingletonNeverCreated : public StaticSingleton<SingletonNeverCreated> {};

class SingletonThrows : public StaticSingleton<SingletonThrows> {
public:
    // Throws so the tests can see that GetInstance stores and registers nothing for a failed
    // construction.
    SingletonThrows() { throw 42; }
};

// A class that does not derive from the template can still be held by it.
struct PlainObject {
    ~PlainObject() { g_destroyed.push_back("Plain"); }
};

class StaticSingletonTest : public ::testing::Test {
protected:
    // Instances outlive each test in the process, so A and B are reset here; the other types are
    // not, which is why the tests compare the count with a saved before.
    void SetUp() override
    {
        SingletonA::ReleaseInstance();
        SingletonB::ReleaseInstance();
        g_destroyed.clear();
    }
};

TEST_F(StaticSingletonTest, ConcurrentFirstUseConstructsOnce)
{
    SingletonA::constructed = 0;
    DWORD before = StaticSingletonRegistry::GetCount();
    std::atomic<bool> go{false};
    std::vector<SingletonA*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = SingletonA::GetInstance();
        });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(SingletonA::constructed.load(), 1);
    for (SingletonA* p : seen) EXPECT_EQ(p, seen[0]);
    // However many threads asked, the type was registered once.
    EXPECT_EQ(StaticSingletonRegistry::GetCount(), before + 1);
    EXPECT_EQ(SingletonA::PeekInstance(), seen[0]);
}

TEST_F(StaticSingletonTest, ReleaseOfNeverCreatedTypeDoesNothing)
{
    DWORD before = StaticSingletonRegistry::GetCount();
    SingletonNeverCreated::ReleaseInstance();
    EXPECT_EQ(SingletonNeverCreated::PeekInstance(), nullptr);
    EXPECT_EQ(StaticSingletonRegistry::GetCount(), before);
}

TEST_F(StaticSingletonTest, ReleaseDeletesUnregistersAndNextUseCreatesAFreshOne)
{
    DWORD before = StaticSingletonRegistry::GetCount();
    SingletonA::GetInstance();
    EXPECT_EQ(StaticSingletonRegistry::GetCount(), before + 1);
    // Called through an instance, as owners that "create then release" do.
    SingletonA::GetInstance()->ReleaseInstance();
    EXPECT_EQ(g_destroyed, std::vector<std::string>({"A"}));
    EXPECT_EQ(SingletonA::PeekInstance(), nullptr);
    EXPECT_EQ(StaticSingletonRegistry::GetCount(), before);
    EXPECT_NE(SingletonA::GetInstance(), nullptr);
    EXPECT_EQ(StaticSingletonRegistry::GetCount(), before + 1);
}

TEST_F(StaticSingletonTest, ReleaseAllGoesNewestFirstByLatestCreation)
{
    SingletonA::GetInstance();
    SingletonB::GetInstance();
    SingletonA::ReleaseInstance();
    SingletonA::GetInstance(); // order now B, A
    g_destroyed.clear();
    StaticSingletonRegistry::ReleaseAll();
    // Order follows the latest creation: A was made again after B, so A goes first.
    EXPECT_EQ(g_destroyed, std::vector<std::string>({"A", "B"}));
    EXPECT_EQ(StaticSingletonRegistry::GetCount(), 0u);
    EXPECT_EQ(SingletonA::PeekInstance(), nullptr);
    EXPECT_EQ(SingletonB::PeekInstance(), nullptr);
    // With nothing registered it does nothing.
    StaticSingletonRegistry::ReleaseAll();
    EXPECT_EQ(g_destroyed.size(), 2u);
}

TEST_F(StaticSingletonTest, DestructorCreatingASingletonDuringReleaseAll)
{
    SingletonMaker::GetInstance();
    StaticSingletonRegistry::ReleaseAll();
    // Late, created by Maker's destructor, is deleted within the same ReleaseAll.
    EXPECT_EQ(g_destroyed, std::vector<std::string>({"Maker", "Late"}));
    EXPECT_EQ(StaticSingletonRegistry::GetCount(), 0u);
    EXPECT_EQ(SingletonLate::PeekInstance(), nullptr);
}

TEST_F(StaticSingletonTest, ThrowingConstructorStoresNothing)
{
    DWORD before = StaticSingletonRegistry::GetCount();
    EXPECT_THROW(SingletonThrows::GetInstance(), int);
    EXPECT_EQ(SingletonThrows::PeekInstance(), nullptr);
    EXPECT_EQ(StaticSingletonRegistry::GetCount(), before);
    // The type's lock was released: another attempt gets as far again.
    EXPECT_THROW(SingletonThrows::GetInstance(), int);
}

TEST_F(StaticSingletonTest, NonDerivedTypeAndGlobalShutdown)
{
    PlainObject* p = StaticSingleton<PlainObject>::GetInstance();
    EXPECT_EQ(StaticSingleton<PlainObject>::GetInstance(), p);
    SingletonB::GetInstance();
    GlobalShutdown();
    // B was created after PlainObject, so newest-first order deletes B before it.
    EXPECT_EQ(g_destroyed, std::vector<std::string>({"B", "Plain"}));
    EXPECT_TRUE(StaticSingletonRegistry::IsShutDown());
    EXPECT_EQ(StaticSingletonRegistry::GetCount(), 0u);
}

} // namespace
