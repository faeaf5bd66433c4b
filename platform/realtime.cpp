/*
 * Thin wrappers for real-time threads: a monotonic clock in nanoseconds, futex waits up to an
 * absolute deadline on that clock, processor and load queries, and thread scheduling. Schedule's
 * policy codes map as 1 to SCHED_FIFO and 2 to SCHED_RR, both when reading and when setting. The
 * only shared state is the processor count cached on first use.
 */
#include "platform/realtime.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zuvst::platform {

uint64_t MonotonicNanos()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example 3 s and 5 ns give 3000000005.
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void FutexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected, uint64_t deadlineNs)
{
    // A deadline of 0 passes no time-out, so the wait has no limit.
    timespec limit {time_t(deadlineNs / 1000000000u), long(deadlineNs % 1000000000u)};
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time; not the private form, the word may be shared.
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET, expected, deadlineNs ? &limit : nullptr,
              nullptr, FUTEX_BITSET_MATCH_ANY);
}

int CurrentProcessor() { return ::sched_getcpu(); }

uint32_t ProcessorCount()
{
    // Computed once; 1 when sysconf cannot report online processors.
    static const uint32_t count = [] {
        const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? uint32_t(n) : 1u;
    }();
    return count;
}

uint32_t RunnableThreads()
{
    // The fourth field of /proc/loadavg is "running/total"; running counts the reader itself.
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    const char* p = text;
    // Stepping past three spaces reaches the fourth field; strtoul stops at the '/', so "2/345"
    // yields 2.
    for (int field = 0; field < 3 && p; ++field) {
        p = std::strchr(p, ' ');
        if (p) ++p;
    }
    return p ? uint32_t(std::strtoul(p, nullptr, 10)) : 0;
}

Schedule CurrentThreadSchedule()
{
    int policy = 0;
    sched_param param {};
    if (::pthread_getschedparam(::pthread_self(), &policy, &param) != 0) return {};
    Schedule s;
    // Any other policy leaves the Schedule default-constructed.
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        s.policy = policy == SCHED_FIFO ? 1 : 2;
        s.priority = uint8_t(std::clamp(param.sched_priority, 1, 99));
    }
    return s;
}

bool SetCurrentThreadSchedule(Schedule schedule)
{
    sched_param param {};
    // A schedule that is not real-time returns the thread to SCHED_OTHER at priority 0.
    if (!schedule.RealTime()) return ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &param) == 0;
    const int policy = schedule.policy == 1 ? SCHED_FIFO : SCHED_RR;
    param.sched_priority = schedule.priority;
    if (::pthread_setschedparam(::pthread_self(), policy, &param) == 0) return true;
    // Without the capability, RLIMIT_RTPRIO is the ceiling.
    rlimit limit {};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return false;
    // Asking for 80 with a limit of 50 retries at 50.
    param.sched_priority = int(std::min<rlim_t>(limit.rlim_cur, schedule.priority));
    return ::pthread_setschedparam(::pthread_self(), policy, &param) == 0;
}

// One nanosecond of timer slack, so timed sleeps end as close to their deadline as the kernel
// allows.
void UseFineTimerSlack() { ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); }

void LockInMemory(void* base, size_t size) { ::mlock(base, size); }

} // namespace zuvst::platform
