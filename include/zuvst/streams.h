// Streams the library provides for presets: one in memory and one on a file. Each maker hands the caller
// one reference (Release destroys the stream at the last); a stream is used by one thread at a time.
#ifndef ZUVST_STREAMS_H
#define ZUVST_STREAMS_H

#include "zuvst/types.h"

extern "C" {

// A stream over a growable block of memory, starting with a copy of `size` bytes at `initial` (which may
// be null), positioned at 0.
ZUVST_EXPORT HRESULT ZuCreateMemoryStream(const void* initial, uint32_t size, IStream** stream);
// The bytes of a memory stream made by ZuCreateMemoryStream; valid until the next Write or Release.
ZUVST_EXPORT HRESULT ZuMemoryStream_GetBytes(IStream* stream, const void** data, uint64_t* size);
// What writes may make a memory stream grow to (a plug-in may write to it from a server): a Write that would
// take it past the limit writes nothing and returns E_OUTOFMEMORY. ZU_MEMORY_STREAM_DEFAULT_LIMIT at first.
#define ZU_MEMORY_STREAM_DEFAULT_LIMIT (256ull << 20)
ZUVST_EXPORT HRESULT ZuMemoryStream_SetSizeLimit(IStream* stream, uint64_t bytes);

enum : uint32_t {
    ZU_FILE_READ = 0,      // an existing file, for reading
    ZU_FILE_CREATE = 1,    // a new or emptied file, for writing and reading
    ZU_FILE_READWRITE = 2, // an existing file, for reading and writing
};
// A stream over a file (UTF-16 path).
ZUVST_EXPORT HRESULT ZuCreateFileStream(const WCHAR* path, uint32_t mode, IStream** stream);
}

#endif
