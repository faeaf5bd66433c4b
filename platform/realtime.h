// What the audio path between processes needs from the system: fine clocks, futex waits with a deadline,
// the processor a thread runs on and how crowded the processors are, real-time scheduling within the
// user's limits, and memory that never faults.
#ifndef ZUVST_PLATFORM_REALTIME_H
#define ZUVST_PLATFORM_REALTIME_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zuvst::platform {

// The processor's hint for a spin loop (it lets a sibling hyper-thread run and saves power).
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// CLOCK_MONOTONIC in nanoseconds.
uint64_t MonotonicNanos();

// Sleeps while *word equals expected, until woken or until deadlineNs (CLOCK_MONOTONIC; 0: no deadline).
// The word may lie in memory shared with another process.
void FutexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected, uint64_t deadlineNs);

// The processor the calling thread runs on (-1 when unknown), and the processors online.
int CurrentProcessor();
uint32_t ProcessorCount();
// Threads ready to run or running on the whole system, as the scheduler counts them now (0 when unknown).
uint32_t RunnableThreads();

// A thread's scheduling: policy 0 time-sharing, 1 FIFO, 2 round-robin; priority 1-99 for the last two.
struct Schedule {
    uint8_t policy = 0;
    uint8_t priority = 0;
    bool RealTime() const { return policy == 1 || policy == 2; }
    bool operator==(const Schedule&) const = default;
};
Schedule CurrentThreadSchedule();
// Gives the calling thread that schedule, or the highest priority of it RLIMIT_RTPRIO allows; false when the
// system refuses it (the thread's schedule is then unchanged).
bool SetCurrentThreadSchedule(Schedule schedule);
// Timed waits of the calling thread end at their time rather than up to 50 us later.
void UseFineTimerSlack();

// Keeps a mapping in memory where the limits allow (silently not otherwise).
void LockInMemory(void* base, size_t size);

} // namespace zuvst::platform

#endif
