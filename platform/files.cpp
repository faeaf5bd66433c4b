/*
 * Wraps a POSIX file descriptor for the library's file streams and turns each system error into a
 * status through FileError. Open, Read, Write and Seek all work on the one descriptor m_fd, which
 * stays -1 until an Open succeeds. The move operations hand the descriptor over and leave -1 in
 * the source, so only one object ever closes it.
 */
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace zuvst::platform {

namespace {

// Several errno values share one status (EACCES, EPERM and EISDIR give the same one), and any
// value not listed becomes E_FAIL.
HRESULT FileError(int error)
{
    switch (error) {
    case ENOENT: return HRESULT_FROM_WIN32(2);
    case ENOTDIR: return HRESULT_FROM_WIN32(3);
    case EACCES:
    case EPERM:
    case EISDIR: return HRESULT_FROM_WIN32(5);
    case EROFS: return HRESULT_FROM_WIN32(19);
    case EBUSY:
    case ETXTBSY: return HRESULT_FROM_WIN32(32);
    case EEXIST: return HRESULT_FROM_WIN32(80);
    case ENOSPC:
    case EDQUOT: return HRESULT_FROM_WIN32(112);
    case ENAMETOOLONG: return HRESULT_FROM_WIN32(206);
    case ENOMEM: return E_OUTOFMEMORY;
    default: return E_FAIL;
    }
}

} // namespace

File::~File()
{
    if (m_fd >= 0) ::close(m_fd);
}

File::File(File&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

HRESULT File::Open(const char* path, FileAccess access)
{
    // Create also empties an existing file. Read and ReadWrite fail on a missing file, through
    // FileError(ENOENT).
    const int flags = access == FileAccess::Read     ? O_RDONLY
                      : access == FileAccess::Create ? O_RDWR | O_CREAT | O_TRUNC
                                                     : O_RDWR;
    const int fd = ::open(path, flags | O_CLOEXEC, 0644);
    // A failed open leaves any descriptor already held open and in place; the old one is closed
    // and replaced only after a success.
    if (fd < 0) return FileError(errno);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
    return S_OK;
}

HRESULT File::Read(void* buffer, uint32_t size, uint32_t* done)
{
    uint32_t total = 0;
    while (total < size) {
        const ssize_t n = ::read(m_fd, static_cast<uint8_t*>(buffer) + total, size - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FileError(errno);
        // End of file stops the loop early: a 10-byte read of a 4-byte file returns S_OK with
        // *done = 4. On an error *done is not set.
        if (n == 0) break;
        total += uint32_t(n);
    }
    *done = total;
    return S_OK;
}

HRESULT File::Write(const void* buffer, uint32_t size)
{
    uint32_t total = 0;
    while (total < size) {
        const ssize_t n = ::write(m_fd, static_cast<const uint8_t*>(buffer) + total, size - total);
        if (n < 0 && errno == EINTR) continue;
        // A write that accepts 0 bytes would loop forever, so it is reported as ENOSPC.
        if (n <= 0) return FileError(n < 0 ? errno : ENOSPC);
        total += uint32_t(n);
    }
    return S_OK;
}

HRESULT File::Seek(int64_t move, SeekFrom from, uint64_t* position)
{
    const int whence = from == SeekFrom::Start ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(m_fd, off_t(move), whence);
    // The whence value is always valid here, so EINVAL means the result would be negative:
    // Seek(-5, SeekFrom::Start) gives kSeekBeforeStart.
    if (at < 0) return errno == EINVAL ? kSeekBeforeStart : FileError(errno);
    *position = uint64_t(at);
    return S_OK;
}

} // namespace zuvst::platform
