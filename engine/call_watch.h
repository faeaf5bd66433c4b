// A watch over the calls a worker makes into its server: a call past its limit, or any call under way
// when the run is cancelled, ends the server by its process id, which makes the waiting call return.
#ifndef ZUVST_ENGINE_CALL_WATCH_H
#define ZUVST_ENGINE_CALL_WATCH_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zuvst::engine {

// Owned by the worker whose calls it watches, which alone calls Enter, Leave and SetServer; the watch's own
// thread, started by the constructor and joined by the destructor, reads the armed state under m_lock and
// the server id and the fired flag through their atomics. The cancel flag is the caller's and outlives it.
class CallWatch {
public:
    // serverPid 0 (in process): nothing can be ended, the watch only notes the time-out.
    CallWatch(uint32_t limitMs, const std::atomic<bool>* cancel);
    ~CallWatch();
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;

    void SetServer(uint32_t pid);
    // The server the next calls go to (a chain's link), the fired flag kept for the failure's words.
    void UseServer(uint32_t pid) { m_pid = pid; }
    uint32_t Server() const { return m_pid.load(); }
    uint32_t LimitMs() const { return m_limitMs; }
    void Enter();
    void Leave();
    // The server was ended because a call ran past its limit (cleared by SetServer).
    bool Fired() const { return m_fired.load(); }

private:
    void Run();

    const uint32_t m_limitMs;
    const std::atomic<bool>* m_cancel;
    std::atomic<uint32_t> m_pid {0};
    std::atomic<bool> m_fired {false};
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_armed = false;
    bool m_quit = false;
    uint64_t m_since = 0; // milliseconds, steady clock
    std::thread m_thread;
};

// Runs one call under the watch.
template <class F> auto Watched(CallWatch* watch, F&& f)
{
    if (watch) watch->Enter();
    auto r = f();
    if (watch) watch->Leave();
    return r;
}

} // namespace zuvst::engine

#endif
