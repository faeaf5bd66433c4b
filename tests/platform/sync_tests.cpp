/*
 * Exercises the platform's waiting and messaging layer: events that reset by hand or by
 * themselves, waits on one or many objects with timeouts, thread handles that become signalled
 * when their thread ends, and per-thread message queues that take posted messages and blocking
 * sends. Main and worker threads coordinate through atomics. Each test spins until the worker has
 * published its thread id, which the worker does only after EnsureMessageQueue. The last two tests
 * show where a sent call runs: only while its target pumps its queue or sits in a message-aware
 * wait. They also check that two threads sending to each other both finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sync.h"

using namespace zuvst::platform;

TEST(Sync, EventsAndWaits)
{
    // The first argument picks manual reset (true) over automatic, as the checks below show, and
    // both events start unset, so the first wait on the pair times out.
    Event manual(true, false), automatic(false, false);
    WaitObject* both[] = {&manual, &automatic};
    EXPECT_EQ(WaitForObjects(both, 2, false, 0), kWaitTimeout);
    automatic.Set();
    // With waitAll false the answer is the index of a signalled object, here 1 for the automatic
    // event.
    EXPECT_EQ(WaitForObjects(both, 2, false, 0), 1u);
    EXPECT_EQ(WaitForObjects(both, 2, false, 0), kWaitTimeout); // auto-reset: consumed
    manual.Set();
    EXPECT_EQ(WaitForObject(&manual, 0), 0u);
    EXPECT_EQ(WaitForObject(&manual, 0), 0u); // manual: stays set
    // With waitAll true the automatic event, already consumed, keeps the pair from completing
    // within the 10 ms.
    EXPECT_EQ(WaitForObjects(both, 2, true, 10), kWaitTimeout);
    automatic.Set();
    // Once both are set, a wait-all answers 0 rather than an index.
    EXPECT_EQ(WaitForObjects(both, 2, true, 0), 0u);
    // A count of zero is refused with kWaitFailed, not treated as a timeout.
    EXPECT_EQ(WaitForObjects(both, 0, false, 0), kWaitFailed);
    const uint64_t t0 = MonotonicMillis();
    EXPECT_EQ(WaitForObject(&automatic, 50), kWaitTimeout);
    // The 50 ms timeout is checked against monotonic time, allowing 5 ms of slack.
    EXPECT_GE(MonotonicMillis() - t0, 45u);
}

TEST(Sync, ThreadHandleIsSignalledAtItsEnd)
{
    std::atomic<bool> go {false};
    auto t = Thread::Start([&] {
        while (!go) std::this_thread::yield();
    });
    ASSERT_TRUE(t);
    EXPECT_NE(t->Id(), 0u);
    // The handle stays unsignalled while the thread spins on go.
    EXPECT_EQ(WaitForObject(t.get(), 0), kWaitTimeout);
    go = true;
    // The thread returning is what signals its handle, so the wait answers 0.
    EXPECT_EQ(WaitForObject(t.get(), 5000), 0u);
}

TEST(Sync, PostedAndSentMessages)
{
    std::atomic<uint32_t> id {0};
    std::vector<uint32_t> got;
    int sentCalls = 0;
    auto t = Thread::Start([&] {
        EnsureMessageQueue();
        // The id is published only after EnsureMessageQueue, so the main thread never posts before
        // the queue exists.
        id = CurrentThreadId();
        Message m;
        while (GetMessage(&m)) got.push_back(m.message);
    });
    while (!id) std::this_thread::yield();
    EXPECT_TRUE(PostThreadMessage(id, 0x400, 1, 2));
    // The sent call runs on the worker while it pumps GetMessage and never shows up in got; only
    // posted messages do.
    EXPECT_TRUE(SendThreadMessage(id, [&] { ++sentCalls; }));
    EXPECT_TRUE(PostThreadMessage(id, 0x401, 0, 0));
    // kMsgQuit makes GetMessage return false and ends the loop without being recorded.
    EXPECT_TRUE(PostThreadMessage(id, kMsgQuit, 0, 0));
    EXPECT_EQ(WaitForObject(t.get(), 5000), 0u);
    EXPECT_EQ(got, (std::vector<uint32_t> {0x400, 0x401}));
    EXPECT_EQ(sentCalls, 1);
    // The thread and its queue are gone: posts and sends are refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(PostThreadMessage(id, 0x400, 0, 0));
    EXPECT_FALSE(SendThreadMessage(
        id, [] {}, 100));
    // An id with no live queue is refused as well.
    EXPECT_FALSE(PostThreadMessage(0x7FFFFFF0, 0x400, 0, 0));
}

TEST(Sync, SentMessagesWaitForAMessageAwareWait)
{
    std::atomic<uint32_t> id {0};
    std::atomic<bool> inside {false};
    std::atomic<int> calls {0};
    Event stop(true, false);
    auto t = Thread::Start([&] {
        EnsureMessageQueue();
        id = CurrentThreadId();
        // A plain wait delivers nothing.
        Event never(true, false);
        // Sleeping 50 ms here means the send below arrives while the thread is in a plain wait, so
        // the send is held back.
        WaitForObject(&never, 50);
        inside = true;
        WaitObject* objs[] = {&stop};
        for (;;) {
            // An answer of 1, one past the last object's index, means a sent call is pending under
            // kQsSendMessage; it is delivered and the wait starts again. Any other answer (stop
            // set, or the 5000 ms timeout) ends the loop.
            const uint32_t r = MsgWaitForObjects(objs, 1, 5000, kQsSendMessage, 0);
            if (r == 1) {
                DeliverSentMessages();
                continue;
            }
            break;
        }
    });
    while (!id) std::this_thread::yield();
    const uint64_t t0 = MonotonicMillis();
    EXPECT_TRUE(SendThreadMessage(id, [&] { ++calls; }));
    EXPECT_TRUE(inside.load()); // it ran only once the thread was in the message-aware wait
    // The send blocks its caller until the call has run, so at least the worker's 50 ms plain
    // wait, less slack, has passed.
    EXPECT_GE(MonotonicMillis() - t0, 40u);
    EXPECT_EQ(calls, 1);
    stop.Set();
    EXPECT_EQ(WaitForObject(t.get(), 5000), 0u);
}

TEST(Sync, TwoThreadsSendingToEachOtherGoOn)
{
    std::atomic<uint32_t> idA {0}, idB {0};
    std::atomic<int> done {0};
    // Each thread's send blocks until the other serves it, and both threads send at once. The test
    // expects both sends to succeed, so a thread waiting in SendThreadMessage has to serve the
    // call that arrives for it.
    auto body = [&](std::atomic<uint32_t>& self, std::atomic<uint32_t>& other) {
        EnsureMessageQueue();
        self = CurrentThreadId();
        while (!other) std::this_thread::yield();
        EXPECT_TRUE(SendThreadMessage(
            other, [&] { ++done; }, 5000));
        // Stay to serve the other's call.
        const uint64_t end = MonotonicMillis() + 200;
        while (MonotonicMillis() < end) PeekMessage(nullptr, false);
    };
    auto a = Thread::Start([&] { body(idA, idB); });
    auto b = Thread::Start([&] { body(idB, idA); });
    WaitObject* both[] = {a.get(), b.get()};
    // A wait-all on both handles answers 0 only once both threads have ended.
    EXPECT_EQ(WaitForObjects(both, 2, true, 5000), 0u);
    EXPECT_EQ(done, 2);
}
