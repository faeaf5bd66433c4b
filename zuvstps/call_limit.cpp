/*
 * Backs the per-thread call time limit (milliseconds) and audio block deadline (microseconds) with
 * thread-local words; each thread starts with no limit and no deadline.
 */
#include "zuvstps/call_limit.h"

namespace zuvst::ps {
namespace {
thread_local uint32_t t_callTimeLimit = kNoCallTimeLimit;
thread_local uint32_t t_blockDeadline = 0;
} // namespace

uint32_t ThreadCallTimeLimit() { return t_callTimeLimit; }
void SetThreadCallTimeLimit(uint32_t milliseconds) { t_callTimeLimit = milliseconds; }
uint32_t ThreadBlockDeadline() { return t_blockDeadline; }
void SetThreadBlockDeadline(uint32_t microseconds) { t_blockDeadline = microseconds; }

} // namespace zuvst::ps
