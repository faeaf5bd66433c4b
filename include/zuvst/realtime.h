// What a host's real-time audio thread needs beyond the launcher: a deadline for each block it sends to a
// server, after which it goes on without the block's answer.
#ifndef ZUVST_REALTIME_H
#define ZUVST_REALTIME_H

#include "zuvst/types.h"

// An audio block past the calling thread's block deadline, left to its server.
constexpr HRESULT E_PENDING = ZU_HR(0x8000000A);

extern "C" {

// The deadline of each audio block (Process, ProcessEvents, ProcessPlanar) the calling thread sends to a
// server, in microseconds; 0 (the default) leaves blocks to the call time limit alone. Past it the block
// returns E_PENDING with its output untouched and the session is kept: the server finishes the block in
// its own time, and until it has, the thread's later blocks to that server return E_PENDING at once,
// without waiting. No lock, allocation or system call is added to a block by it.
ZUVST_EXPORT HRESULT SetBlockDeadline(uint32_t microseconds);
}

#endif
