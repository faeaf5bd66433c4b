// The calling thread's time limit for each call it makes across processes.
#ifndef ZUVSTPS_CALL_LIMIT_H
#define ZUVSTPS_CALL_LIMIT_H

#include <cstdint>

namespace zuvst::ps {

constexpr uint32_t kNoCallTimeLimit = 0xFFFFFFFFu;

// Per thread, so that one host thread's limit never shortens another's call; kNoCallTimeLimit by default.
uint32_t ThreadCallTimeLimit();
void SetThreadCallTimeLimit(uint32_t milliseconds);

// Per thread, for audio blocks alone, in microseconds (0: none). Past it a block is left to the server
// (E_PENDING) and the session kept; the lane stays busy until the server has answered it.
uint32_t ThreadBlockDeadline();
void SetThreadBlockDeadline(uint32_t microseconds);

} // namespace zuvst::ps

#endif
