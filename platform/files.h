// Files by path for the library's file streams; failures come back as the statuses the interfaces report
// (a system error as the status of the same meaning, so that its words are the usual ones).
#ifndef ZUVST_PLATFORM_FILES_H
#define ZUVST_PLATFORM_FILES_H

#include <cstdint>

#include "zuvst/types.h"

namespace zuvst::platform {

// A seek to a position before the start of a stream.
constexpr HRESULT kSeekBeforeStart = ZU_HR(0x80030019);

enum class FileAccess {
    Read,      // an existing file, for reading
    Create,    // made or emptied, for reading and writing
    ReadWrite, // an existing file, for reading and writing
};

enum class SeekFrom { Start, Current, End };

// An open file; the object owns its descriptor and closes it when destroyed. One thread at a time.
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens path (its bytes as the file system spells them); a file it makes gets mode 0644 less the umask.
    HRESULT Open(const char* path, FileAccess access);
    // Reads until size bytes have come or the file ends; *done is the count read (set on success).
    HRESULT Read(void* buffer, uint32_t size, uint32_t* done);
    // Writes every byte; a write that takes nothing counts as a full disk.
    HRESULT Write(const void* buffer, uint32_t size);
    // Moves the position; *position is the new one (set on success).
    HRESULT Seek(int64_t move, SeekFrom from, uint64_t* position);

private:
    int m_fd = -1;
};

} // namespace zuvst::platform

#endif
