// The calling thread's time limit for each call it makes across processes.
#ifndef ZUVSTPS_CALL_LIMIT_H
#define ZUVSTPS_CALL_LIMIT_H

#include <cstdint>

namespace zuvst::ps {

constexpr uint32_t kNoCallTimeLimit = 0xFFFFFFFFu;

// Per thread, so that one host thread's limit never shortens another's call; kNoCallTimeLimit by default.
uint32_t ThreadCallTimeLimit();
void SetThreadCallTimeLimit(uint32_t milliseconds);

} // namespace zuvst::ps

#endif
