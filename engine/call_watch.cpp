/*
 * Runs a thread beside a worker that checks every 20 ms, while a call is armed between Enter and
 * Leave, whether the call has run a second past its limit or the cancel flag is set. With a server
 * id it ends that server; without one it calls the process-wide handler once for a late call.
 */
#include "call_watch.h"

#include <zuvst/engine.h>

#include <zuvst/launcher.h>

#include <chrono>

namespace zuvst::engine {

namespace {
// Atomic because it is set from any thread and read on the watch's thread.
std::atomic<void (*)(uint32_t)> g_inProcessTimeout {nullptr};
} // namespace

void SetInProcessTimeoutHandler(void (*handler)(uint32_t limitMs)) { g_inProcessTimeout = handler; }

namespace {
uint64_t NowMs()
{
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
} // namespace

CallWatch::CallWatch(uint32_t limitMs, const std::atomic<bool>* cancel) : m_limitMs(limitMs), m_cancel(cancel)
{
    m_thread = std::thread([this] { Run(); });
}

CallWatch::~CallWatch()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Set under the lock so that Run cannot miss it between its check and its wait.
        m_quit = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void CallWatch::SetServer(uint32_t pid)
{
    m_pid = pid;
    m_fired = false;
}

void CallWatch::Enter()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_armed = true;
    m_since = NowMs();
}

void CallWatch::Leave()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_armed = false;
}

void CallWatch::Run()
{
    std::unique_lock<std::mutex> g(m_lock);
    while (!m_quit) {
        m_wake.wait_for(g, std::chrono::milliseconds(20));
        if (!m_armed || m_fired) continue;
        // The library's own deadline answers first; this is the backstop for a wait it does not cover.
        const bool late = m_limitMs != 0xFFFFFFFFu && NowMs() - m_since > uint64_t(m_limitMs) + 1000;
        const bool cancelled = m_cancel && m_cancel->load();
        if (!late && !cancelled) continue;
        const uint32_t pid = m_pid.load();
        if (!pid) {
            if (late && g_inProcessTimeout.load()) {
                m_fired = true;
                g_inProcessTimeout.load()(m_limitMs);
            }
            continue;
        }
        // A cancel alone leaves m_fired clear, so the server is ended again every 20 ms while the
        // call stays armed.
        if (late) m_fired = true;
        // Released so that Enter and Leave do not block while the server is being ended.
        g.unlock();
        EndPrivateServer(pid);
        g.lock();
    }
}

} // namespace zuvst::engine
