// The shared blocks of the audio path: sealed at their size before they are handed over, and refused when a
// peer hands over one that could change size under the mapping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ipc.h"

using namespace zuvst::platform;

namespace {

int Memfd(bool sealing, size_t size, int seals)
{
    const int fd = memfd_create("zt-block", MFD_CLOEXEC | (sealing ? MFD_ALLOW_SEALING : 0));
    if (fd < 0) return -1;
    if (ftruncate(fd, off_t(size)) != 0 || (seals && fcntl(fd, F_ADD_SEALS, seals) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(SharedMemory, MadeSealedAgainstEveryChangeOfSize)
{
    SharedMemory m;
    ASSERT_TRUE(CreateSharedMemory(64 * 1024, &m));
    static_cast<uint8_t*>(m.base)[100] = 42;
    // What a peer holding the descriptor would try.
    EXPECT_NE(ftruncate(m.fd, 4096), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(ftruncate(m.fd, 1 << 20), 0);
    EXPECT_NE(fcntl(m.fd, F_ADD_SEALS, F_SEAL_WRITE), 0); // no further seals either: F_SEAL_SEAL is on
    // The peer's own mapping of it, through a descriptor of its own.
    SharedMemory peer;
    ASSERT_TRUE(MapSharedMemory(dup(m.fd), &peer, 4096, 1 << 20));
    EXPECT_EQ(peer.size, m.size);
    EXPECT_EQ(static_cast<uint8_t*>(peer.base)[100], 42);
    ReleaseSharedMemory(&peer);
    ReleaseSharedMemory(&m);
}

TEST(SharedMemory, ReceivedBlocksThatCouldChangeSizeOrDoNotFitAreRefused)
{
    const int all = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    const struct {
        const char* name;
        bool sealing;
        size_t size;
        int seals;
        bool mapped;
    } rows[] = {
        {"sealed at its size", true, 65536, all, true},
        {"not sealable", false, 65536, 0, false},
        {"sealable but not sealed", true, 65536, 0, false},
        {"may still shrink", true, 65536, F_SEAL_GROW | F_SEAL_SEAL, false},
        {"may still grow", true, 65536, F_SEAL_SHRINK | F_SEAL_SEAL, false},
        {"may be unsealed", true, 65536, F_SEAL_SHRINK | F_SEAL_GROW, false},
        {"smaller than the least", true, 4096, all, false},
        {"larger than the most", true, 4 << 20, all, false},
        {"empty", true, 0, all, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int fd = Memfd(row.sealing, row.size, row.seals);
        ASSERT_GE(fd, 0);
        SharedMemory m;
        EXPECT_EQ(MapSharedMemory(fd, &m, 8192, 1 << 20), row.mapped);
        if (row.mapped) {
            EXPECT_EQ(m.size, row.size);
            ReleaseSharedMemory(&m);
        }
    }
}
