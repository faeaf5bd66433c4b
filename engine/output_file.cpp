#include "zuvst/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

namespace zuvst_io {

const char kTemporaryMarker[] = "zuvst-tmp-";

namespace {

// The temporary files open now, for removal from a signal handler: names are written before their slot is
// marked used, and the mark is cleared before a name changes.
constexpr int kSlots = 16;
char g_names[kSlots][PATH_MAX];
std::atomic<int> g_used[kSlots];

int TakeSlot(const std::string& name)
{
    if (name.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (!g_used[i].compare_exchange_strong(expected, 2)) continue; // 2: being filled
        std::memcpy(g_names[i], name.c_str(), name.size() + 1);
        g_used[i].store(1);
        return i;
    }
    return -1;
}

void FreeSlot(int slot)
{
    if (slot >= 0) g_used[slot].store(0);
}

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The start of every temporary name for a target (its name is cut so that the whole stays a legal name).
std::string TemporaryPrefix(const std::string& name) { return "." + name.substr(0, 180) + "." + kTemporaryMarker; }

// Temporary files a killed run left beside the target: their process is gone.
void SweepStale(const std::string& directory, const std::string& prefix)
{
    DIR* d = opendir(directory.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string entry = e->d_name;
        if (entry.compare(0, prefix.size(), prefix) != 0 || entry.size() < 4 ||
            entry.compare(entry.size() - 4, 4, ".tmp") != 0)
            continue;
        char* end = nullptr;
        const long pid = std::strtol(entry.c_str() + prefix.size(), &end, 10);
        if (pid <= 0 || !end || *end != '-') continue;
        if (kill(pid_t(pid), 0) != 0 && errno == ESRCH) unlinkat(dirfd(d), entry.c_str(), 0);
    }
    closedir(d);
}

} // namespace

OutputFile::~OutputFile() { Abandon(); }

bool OutputFile::Open(const std::string& target, std::string* error)
{
    Abandon();
    struct stat st {};
    if (stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            // A device, a FIFO, a terminal: written as it is. Renaming over it would replace the device. Opened
            // without blocking, so that a FIFO nobody reads is an error at once (ENXIO), not a wait for good.
            m_fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (m_fd < 0) {
                *error = errno == ENXIO ? "it is a FIFO that no process reads" : std::strerror(errno);
                return false;
            }
            fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
            m_direct = true;
            m_target = target;
            return true;
        }
        // A link is followed: the file it names is replaced, the link stays.
        char* real = realpath(target.c_str(), nullptr);
        m_target = real ? real : target;
        std::free(real);
        m_replaces = true;
        m_mode = st.st_mode & 07777;
        m_uid = st.st_uid;
        m_gid = st.st_gid;
    } else if (errno == ENOENT) {
        m_target = target;
        m_replaces = false;
    } else {
        *error = std::strerror(errno);
        return false;
    }
    const std::string directory = DirectoryOf(m_target);
    const std::string prefix = TemporaryPrefix(NameOf(m_target));
    SweepStale(directory, prefix);
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = directory + "/" + prefix + std::to_string(getpid()) + "-" +
                                 std::to_string(random() % 1000000000u) + ".tmp";
        const int slot = TakeSlot(name);
        // A new file gets the mode the umask gives.
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int e = errno;
            FreeSlot(slot);
            if (e == EEXIST) continue;
            *error = std::strerror(e);
            return false;
        }
        m_fd = fd;
        m_temporary = name;
        m_slot = slot;
        if (m_replaces) {
            // A replaced file keeps its mode, and, where we may, its owner.
            if (geteuid() == 0) [[maybe_unused]]
                int ignored = fchown(fd, m_uid, m_gid);
            fchmod(fd, m_mode);
        }
        return true;
    }
    *error = "no free temporary name";
    return false;
}

bool OutputFile::Write(const std::string& data, std::string* error)
{
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = write(m_fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool OutputFile::Commit(std::string* error)
{
    if (m_fd < 0) {
        *error = "the file is not open";
        return false;
    }
    const int fd = m_fd;
    m_fd = -1;
    if (m_direct) {
        if (close(fd) != 0 && errno != EINTR) {
            *error = std::strerror(errno);
            return false;
        }
        return true;
    }
    // What is renamed into place is on the disk first, so that a crash after the rename never finds it empty.
    if (fsync(fd) != 0 && errno != EINVAL) {
        *error = std::strerror(errno);
        close(fd);
        Abandon();
        return false;
    }
    if (close(fd) != 0 && errno != EINTR) {
        *error = std::strerror(errno);
        Abandon();
        return false;
    }
    if (rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        *error = std::strerror(errno);
        Abandon();
        return false;
    }
    FreeSlot(m_slot);
    m_slot = -1;
    m_temporary.clear();
    return true;
}

void OutputFile::Abandon()
{
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    FreeSlot(m_slot);
    m_slot = -1;
    if (!m_temporary.empty()) unlink(m_temporary.c_str());
    m_temporary.clear();
    m_direct = false;
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat x {
    }, y {};
    return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

void RemoveTemporaryFiles()
{
    for (int i = 0; i < kSlots; ++i)
        if (g_used[i].load() == 1) unlink(g_names[i]);
}

} // namespace zuvst_io
