/*
 * Implements events, thread handles, multi-object waits and per-thread message queues on one
 * process-wide WaitEngine: a mutex guards every signalled flag and every queue, and a single
 * condition variable is notified on each change. Each wait re-tests its whole predicate under the
 * lock after each wakeup, so waits on several objects, or on objects plus queued input, need no
 * per-object bookkeeping. Queues are keyed by kernel thread id and are made by OwnQueue. They go
 * with DestroyMessageQueue or, through a ThreadOwned QueueOwner, at the thread's end. A sent call
 * stays on the sender's stack while the receiver runs it in DeliverSentLocked with the lock
 * released.
 */
#include "platform/sync.h"

#include "platform/fault_guard.h"
#include "platform/thread_owned.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zuvst::platform {

namespace {

// A sent message: lives on the sending thread's stack until done (or withdrawn, at the time limit, before
// it runs); the receiving thread runs it. Its flags change under the wait engine's lock.
struct SentCall {
    // Points at the sender's function, so it is valid only while SendThreadMessage is still
    // waiting.
    const std::function<void()>* call;
    // Set once the receiver has taken the call; from then on the sender no longer withdraws it at
    // its deadline.
    bool running = false;
    bool done = false;
    // Set together with done when the queue is destroyed before the call ran, so the sender
    // returns false.
    bool refused = false;
};

// A thread's queue, kept in the wait engine's map under its thread id and guarded by the engine's lock.
struct MessageQueue {
    std::deque<Message> posted;
    // Delivered ahead of posted messages by every reader here.
    std::deque<SentCall*> sent;
    std::function<void()> wake; // tells a thread that polls descriptors instead of waiting here
};

using Clock = std::chrono::steady_clock;

// A timeout of 0 gives now, so the wait tests its condition once and returns; time_point::max()
// marks an untimed wait.
Clock::time_point Deadline(uint32_t timeoutMs)
{
    return timeoutMs == kInfinite ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
}

} // namespace

// One lock and one condition for every waitable object and message queue of the process: waits on
// several objects and on message queues then need no registration with each object.
struct WaitEngine {
    std::mutex lock;
    std::condition_variable changed;
    std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>> queues;

    static WaitEngine& Get()
    {
        static WaitEngine* engine = new WaitEngine; // never destroyed: threads may outlive static teardown
        return *engine;
    }

    // Under lock: true when the wait is satisfied; consumes auto-reset objects.
    static bool TrySatisfy(WaitObject* const* objects, uint32_t count, bool waitAll, uint32_t* index)
    {
        // Nothing is consumed unless every object is signalled, so a partial match leaves
        // auto-reset objects to other waiters.
        if (waitAll) {
            for (uint32_t i = 0; i < count; ++i)
                if (!objects[i]->m_signalled) return false;
            for (uint32_t i = 0; i < count; ++i)
                if (!objects[i]->m_manualReset) objects[i]->m_signalled = false;
            *index = 0;
            return count > 0;
        }
        // The lowest-indexed signalled object wins and only it is consumed: with A unsignalled and
        // B an auto-reset object that is set, index is 1 and B is reset.
        for (uint32_t i = 0; i < count; ++i) {
            if (!objects[i]->m_signalled) continue;
            if (!objects[i]->m_manualReset) objects[i]->m_signalled = false;
            *index = i;
            return true;
        }
        return false;
    }

    template <class Ready> bool WaitUntil(std::unique_lock<std::mutex>& held, Clock::time_point deadline, Ready&& ready)
    {
        // The loop absorbs spurious wakeups and notifications meant for other waits; after a
        // timeout the predicate is tried once more, so a signal landing at the deadline still
        // counts.
        while (!ready()) {
            if (deadline == Clock::time_point::max())
                changed.wait(held);
            else if (changed.wait_until(held, deadline) == std::cv_status::timeout)
                return ready();
        }
        return true;
    }
};

namespace {

// Under lock; null when the thread has no queue. The pointer holds only until the lock is next
// released, since the entry may be erased meanwhile.
MessageQueue* QueueOf(uint32_t threadId)
{
    auto& e = WaitEngine::Get();
    auto it = e.queues.find(threadId);
    return it == e.queues.end() ? nullptr : it->second.get();
}

// A thread that made its own queue destroys it at its end.
struct QueueOwner {
    // Cleared by DestroyMessageQueue so that the thread's end does not destroy the queue again; a
    // later OwnQueue sets it anew.
    bool owns = false;
    ~QueueOwner()
    {
        if (owns) DestroyMessageQueue();
    }
};

// Under lock: the calling thread's queue, made on first use.
MessageQueue* OwnQueue()
{
    auto& e = WaitEngine::Get();
    const uint32_t id = CurrentThreadId();
    auto& slot = e.queues[id];
    if (!slot) {
        slot = std::make_shared<MessageQueue>();
        // When the per-thread object cannot be made, the queue stays in the map until
        // DestroyMessageQueue is called.
        if (QueueOwner* owner = ThreadOwned<QueueOwner>::Get()) owner->owns = true;
    }
    return slot.get();
}

// Under lock (released while the call runs): runs the sent calls pending for the calling thread.
int DeliverSentLocked(std::unique_lock<std::mutex>& held)
{
    int delivered = 0;
    for (;;) {
        // Looked up again each round: the last call ran without the lock and may have destroyed
        // this thread's queue.
        MessageQueue* q = QueueOf(CurrentThreadId());
        if (!q || q->sent.empty()) return delivered;
        SentCall* call = q->sent.front();
        q->sent.pop_front();
        // Set before the lock is released, so a sender past its deadline finds the call taken and
        // waits instead of erasing it.
        call->running = true;
        held.unlock();
        (*call->call)();
        held.lock();
        call->done = true;
        ++delivered;
        WaitEngine::Get().changed.notify_all();
    }
}

} // namespace

bool WaitObject::IsSignalled() const
{
    std::lock_guard<std::mutex> g(WaitEngine::Get().lock);
    return m_signalled;
}

void WaitObject::SetSignalled(bool value)
{
    auto& e = WaitEngine::Get();
    std::lock_guard<std::mutex> g(e.lock);
    m_signalled = value;
    // Only setting notifies, since a reset cannot satisfy any waiting predicate.
    if (value) e.changed.notify_all();
}

namespace {
// Set only on threads made by Thread::Start, so SetCurrentExitCode does nothing elsewhere.
thread_local Thread* tl_currentThread = nullptr;
}

void Thread::SetCurrentExitCode(uint32_t code)
{
    if (tl_currentThread) tl_currentThread->m_exitCode.store(code);
}

std::shared_ptr<Thread> Thread::Start(std::function<void()> body)
{
    std::shared_ptr<Thread> self(new (std::nothrow) Thread);
    if (!self) return nullptr;
    std::promise<void> started;
    auto ready = started.get_future();
    try {
        // The lambda's copy of self keeps the Thread alive while it runs, even after the caller
        // drops its handle.
        const bool made = StartPlugInThread([self, body = std::move(body), &started]() mutable {
            // A new thread starts with the default floating-point state, not its creator's (the
            // creator may have switched on flush-to-zero for itself alone).
            FpuReset();
            self->m_id = CurrentThreadId();
            tl_currentThread = self.get();
            self->m_token = static_cast<uintptr_t>(::pthread_self());
            // Start blocks on this promise, so Id() and Token() are filled in before the caller
            // gets the handle.
            started.set_value();
            body();
            self->SetSignalled(true);
        });
        if (!made) return nullptr;
    } catch (...) {
        return nullptr;
    }
    ready.wait();
    return self;
}

Thread::~Thread() = default;

uint32_t WaitForObjects(WaitObject* const* objects, uint32_t count, bool waitAll, uint32_t timeoutMs)
{
    if (count == 0 || count > kMaxWaitObjects || !objects) return kWaitFailed;
    auto& e = WaitEngine::Get();
    std::unique_lock<std::mutex> held(e.lock);
    uint32_t index = 0;
    // Auto-reset objects are consumed only on success, so a timed-out wait leaves every object
    // unchanged.
    if (e.WaitUntil(held, Deadline(timeoutMs), [&] { return WaitEngine::TrySatisfy(objects, count, waitAll, &index); }))
        return kWaitObject0 + index;
    return kWaitTimeout;
}

uint32_t WaitForObject(WaitObject* object, uint32_t timeoutMs) { return WaitForObjects(&object, 1, false, timeoutMs); }

uint32_t MsgWaitForObjects(WaitObject* const* objects, uint32_t count, uint32_t timeoutMs, uint32_t wakeMask,
                           uint32_t flags)
{
    // Index count is kept for queued input, so at most 63 objects; count 0 with null objects waits
    // for input alone.
    if (count > kMaxWaitObjects - 1 || (count && !objects)) return kWaitFailed;
    auto& e = WaitEngine::Get();
    std::unique_lock<std::mutex> held(e.lock);
    // Makes the caller's queue if needed, so posts and sends can reach it during the wait.
    MessageQueue* q = OwnQueue();
    const bool waitAll = flags & kWaitAll;
    uint32_t result = kWaitTimeout;
    const auto ready = [&] {
        // Input means only a non-empty queue of a class in wakeMask; nothing is removed.
        const bool input = ((wakeMask & kQsSendMessage) && !q->sent.empty()) ||
                           ((wakeMask & (kQsPostMessage | kQsAllPostMessage)) && !q->posted.empty());
        uint32_t index = 0;
        if (waitAll) {
            // Objects are tested only when input is present, so auto-reset objects are consumed
            // only when the whole wait ends.
            if (count && input && WaitEngine::TrySatisfy(objects, count, true, &index)) {
                result = kWaitObject0;
                return true;
            }
            if (!count && input) {
                result = kWaitObject0;
                return true;
            }
            return false;
        }
        // Signalled objects take precedence: with count 2 and only a posted message queued, the
        // result is kWaitObject0 + 2.
        if (count && WaitEngine::TrySatisfy(objects, count, false, &index)) {
            result = kWaitObject0 + index;
            return true;
        }
        if (input) {
            result = kWaitObject0 + count;
            return true;
        }
        return false;
    };
    if (!e.WaitUntil(held, Deadline(timeoutMs), ready)) return kWaitTimeout;
    return result;
}

uint32_t CurrentThreadId()
{
    static thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
    return id;
}

void EnsureMessageQueue()
{
    std::lock_guard<std::mutex> g(WaitEngine::Get().lock);
    OwnQueue();
}

void SetMessageQueueWake(std::function<void()> wake)
{
    std::lock_guard<std::mutex> g(WaitEngine::Get().lock);
    // wake runs with the engine's lock held, so it must not call any function here that takes that
    // lock.
    OwnQueue()->wake = std::move(wake);
}

void DestroyMessageQueue()
{
    auto& e = WaitEngine::Get();
    std::lock_guard<std::mutex> g(e.lock);
    auto it = e.queues.find(CurrentThreadId());
    if (it == e.queues.end()) return;
    for (SentCall* call : it->second->sent) {
        call->refused = true;
        call->done = true;
    }
    e.queues.erase(it);
    // Find rather than Get, so no per-thread object is made during QueueOwner's destruction at
    // thread end.
    if (QueueOwner* owner = ThreadOwned<QueueOwner>::Find()) owner->owns = false;
    e.changed.notify_all();
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    auto& e = WaitEngine::Get();
    std::lock_guard<std::mutex> g(e.lock);
    MessageQueue* q = QueueOf(threadId);
    if (!q) return false;
    q->posted.push_back(Message {message, wParam, lParam});
    e.changed.notify_all();
    if (q->wake) q->wake();
    return true;
}

bool SendThreadMessage(uint32_t threadId, const std::function<void()>& call, uint32_t timeoutMs)
{
    // A send to oneself runs directly, with no queue or timeout.
    if (threadId == CurrentThreadId()) {
        call();
        return true;
    }
    auto& e = WaitEngine::Get();
    std::unique_lock<std::mutex> held(e.lock);
    MessageQueue* q = QueueOf(threadId);
    if (!q) return false;
    // The record lives on this stack, so the function returns only once the receiver is done with
    // it or it has been removed from the queue.
    SentCall sent {&call};
    q->sent.push_back(&sent);
    e.changed.notify_all();
    if (q->wake) q->wake();
    const auto deadline = Deadline(timeoutMs);
    for (;;) {
        // Serve calls sent to this thread meanwhile, so that two threads sending to each other go on.
        DeliverSentLocked(held);
        if (sent.done) return !sent.refused;
        // A call not yet taken is withdrawn at the deadline and the send fails; a running call is
        // waited for to its end.
        if (Clock::now() >= deadline && !sent.running) {
            if (MessageQueue* target = QueueOf(threadId))
                for (auto it = target->sent.begin(); it != target->sent.end(); ++it)
                    if (*it == &sent) {
                        target->sent.erase(it);
                        break;
                    }
            return false;
        }
        MessageQueue* own = QueueOf(CurrentThreadId());
        const auto wake = [&] { return sent.done || (own && !own->sent.empty()); };
        if (deadline == Clock::time_point::max() || sent.running)
            e.changed.wait(held, wake);
        else
            e.changed.wait_until(held, deadline, wake);
    }
}

int DeliverSentMessages()
{
    std::unique_lock<std::mutex> held(WaitEngine::Get().lock);
    return DeliverSentLocked(held);
}

bool PeekMessage(Message* message, bool remove)
{
    std::unique_lock<std::mutex> held(WaitEngine::Get().lock);
    OwnQueue();
    DeliverSentLocked(held);
    // Looked up again since a delivered call may have destroyed the queue; then no message is
    // reported.
    MessageQueue* q = QueueOf(CurrentThreadId());
    if (!q || q->posted.empty()) return false;
    if (message) *message = q->posted.front();
    if (remove) q->posted.pop_front();
    return true;
}

bool GetMessage(Message* message)
{
    auto& e = WaitEngine::Get();
    std::unique_lock<std::mutex> held(e.lock);
    OwnQueue();
    for (;;) {
        DeliverSentLocked(held);
        MessageQueue* q = QueueOf(CurrentThreadId());
        if (!q->posted.empty()) {
            *message = q->posted.front();
            q->posted.pop_front();
            // The quit message is removed and stored like any other; only the return value
            // differs.
            return message->message != kMsgQuit;
        }
        // Sent calls also end the wait, so they are served while blocked.
        e.changed.wait(held, [&] { return !q->posted.empty() || !q->sent.empty(); });
    }
}

uint64_t MonotonicMillis() { return MonotonicMicros() / 1000; }

uint64_t MonotonicMicros()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 2 s and 1500 ns give 2000001 us; the sub-microsecond part is dropped.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace zuvst::platform
