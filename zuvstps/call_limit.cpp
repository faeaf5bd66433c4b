#include "zuvstps/call_limit.h"

namespace zuvst::ps {
namespace {
thread_local uint32_t t_callTimeLimit = kNoCallTimeLimit;
}

uint32_t ThreadCallTimeLimit() { return t_callTimeLimit; }
void SetThreadCallTimeLimit(uint32_t milliseconds) { t_callTimeLimit = milliseconds; }

} // namespace zuvst::ps
