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

// Makes ready, on the calling thread, the shared block through which effect (an object in a server) takes
// its audio blocks, for the next thread that sends it one: a thread with a block deadline attaches no block
// over its socket itself, it takes one made ready (an effect's block that fits none is refused with
// E_OUTOFMEMORY). Room for blocks of up to frames frames of channels channels each way at 64 bits, with
// up to events events and sysexBytes SysEx bytes each way. S_FALSE for an effect in this process.
ZUVST_EXPORT HRESULT PrepareAudioLane(IUnknown* effect, int32_t channels, int32_t frames, int32_t events,
                                      uint32_t sysexBytes);
}

#endif
