/*
 * Linux side of the inter-process layer: Unix stream sockets in a per-user rendezvous directory,
 * descriptor passing, sealed memfd shared memory, futex waits on shared words, pidfd process
 * watches and close signals read through a signalfd. RendezvousDirectory chooses the directory
 * under g_rendezvousLock, and RendezvousPath, RendezvousNames and the named events all go through
 * it. A fallback directory, once chosen, is kept in g_fallback and passed to started servers
 * through RendezvousEnvironment. A named event is a listening socket: setting it means connecting
 * and sending one byte, and waiting means accepting connections until one from the same user
 * delivers that byte.
 */
#include "platform/ipc.h"

#include "platform/sync.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zuvst::platform {

namespace {

// Rejects an empty path. It also rejects a path of sizeof(sun_path) characters or more, because
// the copy includes the terminating NUL and must fit. The address is zeroed first, so its unused
// tail is all zeros.
bool FillAddress(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A directory that only we can enter: ours, a real directory (not a link to one), mode 0700.
bool IsPrivateDirectory(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    // lstat does not follow a link, so a symbolic link to a directory fails S_ISDIR. Masking with
    // 07777 keeps the setuid, setgid and sticky bits, so a mode of 01700 is refused.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

constexpr const char* kRendezvousVariable = "ZUVST_RENDEZVOUS";

// With euid 1000 this gives "/tmp/zuvst-1000-". The trailing dash keeps the usual
// "/tmp/zuvst-1000" directory from matching IsOurFallback.
std::string FallbackPrefix() { return "/tmp/zuvst-" + std::to_string(::geteuid()) + "-"; }
// Only a directory of the fallback's own form is made again or removed; another one given is used as it is.
bool IsOurFallback(const std::string& dir) { return dir.rfind(FallbackPrefix(), 0) == 0; }

std::mutex g_rendezvousLock;

// Sealing shrink, grow and further sealing fixes the size for good; writes to the contents stay
// allowed.
constexpr int kSharedMemorySeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

int PollTimeout(uint32_t timeoutMs)
{
    // kInfinite becomes poll's -1 (wait forever). Other values are clamped to INT_MAX because poll
    // takes an int count of milliseconds.
    return timeoutMs == kInfinite ? -1 : int(std::min<uint32_t>(timeoutMs, INT_MAX));
}

// The private directory this process fell back to, or was given in its environment; empty while
// the usual one serves. Kept here rather than written into the environment: setenv would race every other
// thread's getenv. Servers get it in the environment they are started with (RendezvousEnvironment).
std::string g_fallback; // guarded by g_rendezvousLock
// The environment is read only once, on the first call made under the lock; a value set afterwards
// is not seen.
bool g_inheritedRead = false;

const std::string& FallbackLocked()
{
    if (!g_inheritedRead) {
        g_inheritedRead = true;
        // Only an absolute value is taken; an empty or relative one leaves no fallback.
        if (const char* given = std::getenv(kRendezvousVariable); given && *given == '/') g_fallback = given;
    }
    return g_fallback;
}

} // namespace

std::string RendezvousDirectory()
{
    std::lock_guard<std::mutex> g(g_rendezvousLock);
    // A private directory chosen before (by this process or the host that started it), made again when its
    // last server removed it.
    if (const std::string& chosen = FallbackLocked(); !chosen.empty()) {
        // The result of mkdir is ignored because IsPrivateDirectory decides. A given directory
        // that fails the check falls through to the usual choice.
        if (IsOurFallback(chosen)) ::mkdir(chosen.c_str(), 0700);
        if (IsPrivateDirectory(chosen)) return chosen;
    }
    std::string dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is used only when it is absolute and itself private; otherwise
    // /tmp/zuvst-<euid> is used. An EEXIST from mkdir is harmless because the check that follows
    // decides.
    if (runtime && *runtime == '/' && IsPrivateDirectory(runtime))
        dir = std::string(runtime) + "/zuvst";
    else
        dir = "/tmp/zuvst-" + std::to_string(::geteuid());
    ::mkdir(dir.c_str(), 0700);
    if (IsPrivateDirectory(dir)) return dir;
    // Someone else made it, opened it up or put a link there, which could let them bind our names: a fresh
    // directory of our own instead, named in the environment of the servers we start (their command line
    // cannot carry a path).
    std::string fresh = FallbackPrefix() + "XXXXXX";
    // mkdtemp fills in the XXXXXX in place. The empty string returned on failure makes
    // RendezvousPath return empty and RendezvousNames return no names.
    if (!::mkdtemp(fresh.data()) || !IsPrivateDirectory(fresh)) return {};
    // Remembered, so later calls reuse this directory and RendezvousEnvironment can name it to the
    // servers started from here.
    g_fallback = fresh;
    return fresh;
}

std::string RendezvousEnvironment()
{
    std::lock_guard<std::mutex> g(g_rendezvousLock);
    const std::string& chosen = FallbackLocked();
    // The result is in "NAME=value" form, or empty when the usual directory serves.
    return chosen.empty() ? std::string() : std::string(kRendezvousVariable) + "=" + chosen;
}

void RemoveRendezvousIfEmpty()
{
    std::lock_guard<std::mutex> g(g_rendezvousLock);
    // The usual directory is never removed here, only one of the fallback's own form.
    if (const std::string& chosen = FallbackLocked(); IsOurFallback(chosen))
        ::rmdir(chosen.c_str()); // fails while anything is left
}

std::vector<std::string> RendezvousNames()
{
    std::vector<std::string> names;
    const std::string dir = RendezvousDirectory();
    DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
    if (!d) return names;
    // Skips every name that starts with a dot, which covers "." and "..".
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

void RemoveSocketFile(const std::string& path)
{
    struct stat st {};
    // Unlinks only when the path itself is a socket; a regular file or a link of the same name is
    // left alone.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

std::string RendezvousPath(const std::string& name)
{
    // A slash, "." or ".." could reach outside the directory, so a name must be a single entry
    // inside it.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
    const std::string dir = RendezvousDirectory();
    return dir.empty() ? std::string() : dir + "/" + name;
}

int ListenAt(const std::string& path)
{
    sockaddr_un address;
    if (!FillAddress(path, &address)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int ConnectTo(const std::string& path, bool* refused)
{
    if (refused) *refused = false;
    sockaddr_un address;
    if (!FillAddress(path, &address)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // On Linux, ECONNREFUSED on a Unix socket means the socket file exists but nothing is
        // listening. This lets a caller tell that case apart from other failures.
        if (refused) *refused = errno == ECONNREFUSED;
        ::close(fd);
        return -1;
    }
    return fd;
}

int AcceptFrom(int listener)
{
    int fd;
    do fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // Accepted sockets are read blocking or by poll; the non-blocking flag only served the accept.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool PeerCredentials(int fd, uint32_t* uid, uint32_t* pid)
{
    ucred cred {};
    socklen_t length = sizeof(cred);
    // A length other than sizeof(ucred) is treated as failure, so a partly filled ucred is never
    // used.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) return false;
    if (uid) *uid = cred.uid;
    if (pid) *pid = static_cast<uint32_t>(cred.pid);
    return true;
}

uint32_t CurrentUserId() { return ::geteuid(); }
uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }
uint32_t ParentProcessId() { return static_cast<uint32_t>(::getppid()); }

bool SendAll(int fd, const void* data, size_t size, int passFd, uint32_t timeoutMs, int processWatch)
{
    auto* bytes = static_cast<const uint8_t*>(data);
    const uint64_t deadline = timeoutMs == kInfinite ? UINT64_MAX : MonotonicMillis() + timeoutMs;
    // The socket is polled when a deadline or a process watch is given: each send uses
    // MSG_DONTWAIT, and EAGAIN waits in poll. Otherwise sendmsg blocks. MSG_NOSIGNAL turns a
    // closed peer into EPIPE instead of SIGPIPE.
    const bool polled = timeoutMs != kInfinite || processWatch >= 0;
    while (size > 0) {
        iovec iov {const_cast<uint8_t*>(bytes), size};
        msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (passFd >= 0) {
            std::memset(control, 0, sizeof(control));
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
        }
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (polled ? MSG_DONTWAIT : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            const uint64_t now = MonotonicMillis();
            // With kInfinite the deadline is UINT64_MAX, which is never reached.
            if (now >= deadline) return false;
            // When processWatch is negative, poll is given a count of 1, so the second entry is
            // ignored.
            pollfd p[2] = {{fd, POLLOUT, 0}, {processWatch, POLLIN, 0}};
            const uint32_t wait = deadline == UINT64_MAX ? kInfinite
                                                         : uint32_t(std::min<uint64_t>(deadline - now, INT_MAX));
            if (::poll(p, processWatch >= 0 ? 2 : 1, PollTimeout(wait)) < 0 && errno != EINTR) return false;
            // A pidfd becomes readable when its process ends. Giving up then, unless the socket
            // has also become writable, stops the sender from waiting on a peer that is gone.
            if (processWatch >= 0 && p[1].revents && !(p[0].revents & POLLOUT)) return false; // the peer has ended
            continue;
        }
        // Example: sending 100 bytes where the first sendmsg takes 60 along with the descriptor;
        // the remaining 40 go without it, so the peer receives it once.
        passFd = -1; // the descriptor travelled with the first bytes
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

// Never blocks. Returns the count sent, -2 when nothing could be sent without waiting, and -1 on
// any other error.
long SendSome(int fd, const void* data, size_t size)
{
    for (;;) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return long(n);
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
    }
}

// Returns the byte count (0 when the peer closed), -2 when a non-blocking read would wait, -1 on
// error, and -3 when control data was cut off. Room is made for 4 descriptors per message.
long ReceiveSome(int fd, void* data, size_t size, bool nonBlocking, std::vector<int>* fds)
{
    for (;;) {
        iovec iov {data, size};
        msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | (nonBlocking ? MSG_DONTWAIT : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
        }
        const bool truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // For example, a message carrying 2 descriptors has cmsg_len equal to CMSG_LEN(0) plus
            // 2 * sizeof(int), giving a count of 2.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                // Each received descriptor is either handed to the caller or closed. With no
                // vector given, or a truncated message, none stay open.
                if (fds && !truncated)
                    fds->push_back(passed);
                else
                    ::close(passed);
            }
        }
        // More descriptors than any message may carry: the kernel dropped the rest, the peer breaks the rules.
        return truncated ? -3 : long(n);
    }
}

bool WaitReadable(int fd, uint32_t timeoutMs)
{
    pollfd p {fd, POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, PollTimeout(timeoutMs));
    while (rc < 0 && errno == EINTR);
    // Any revents counts, including POLLHUP and POLLERR, so a closed peer also wakes the caller.
    return rc > 0;
}

bool PollReadable(const std::vector<int>& fds, uint32_t timeoutMs, std::vector<bool>* readable,
                  const std::vector<bool>* writable)
{
    std::vector<pollfd> p(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
        // writable is optional and may be shorter than fds; entries past its end are watched for
        // input only.
        const bool write = writable && i < writable->size() && (*writable)[i];
        p[i] = pollfd {fds[i], short(POLLIN | (write ? POLLOUT : 0)), 0};
    }
    int rc;
    do rc = ::poll(p.data(), p.size(), PollTimeout(timeoutMs));
    while (rc < 0 && errno == EINTR);
    readable->assign(fds.size(), false);
    // The flag is set for any event, so a descriptor that is only writable, or has an error, is
    // reported as well.
    for (size_t i = 0; i < fds.size(); ++i) (*readable)[i] = p[i].revents != 0;
    return rc > 0;
}

void CloseFd(int fd)
{
    if (fd >= 0) ::close(fd);
}

void ShutdownFd(int fd)
{
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// The copy gets close-on-exec. A negative descriptor gives -1 without a system call.
int DuplicateFd(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// An eventfd counter. Notify adds 1 and Drain reads it back to 0, so several Notify calls before
// one Drain make a single wake. Being non-blocking, Drain on a zero counter returns at once.
WakeSignal::WakeSignal() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
WakeSignal::~WakeSignal() { CloseFd(m_fd); }

void WakeSignal::Notify()
{
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_fd, &one, sizeof(one));
}

void WakeSignal::Drain()
{
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(m_fd, &value, sizeof(value));
}

bool CreateSharedMemory(size_t size, SharedMemory* out)
{
    // MFD_ALLOW_SEALING is needed for F_ADD_SEALS below. The name only labels the memory for
    // inspection.
    const int fd = static_cast<int>(::syscall(SYS_memfd_create, "zuvst-audio", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd < 0) return false;
    // Sealed at its size before anyone else has it: the peer can neither shrink it under our mapping (a
    // SIGBUS here) nor grow it, nor take the seals off.
    if (::ftruncate(fd, off_t(size)) != 0 || ::fcntl(fd, F_ADD_SEALS, kSharedMemorySeals) != 0) {
        ::close(fd);
        return false;
    }
    // Populated now and kept in memory where the limits allow: the first blocks take no page faults.
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (base == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    ::mlock(base, size);
    *out = SharedMemory {fd, base, size};
    return true;
}

bool MapSharedMemory(int fd, SharedMemory* out, size_t minSize, size_t maxSize)
{
    // Only a block sealed at its size can be mapped safely: anything else could shrink under the mapping.
    struct stat st {};
    // This function owns fd: it is closed on every failure and kept in *out on success. The block
    // needs all three seals, must be a regular file, and its non-zero size must lie within
    // [minSize, maxSize]. The mapping uses the file's actual size.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & kSharedMemorySeals) != kSharedMemorySeals || ::fstat(fd, &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size <= 0 || uint64_t(st.st_size) < minSize || uint64_t(st.st_size) > maxSize) {
        ::close(fd);
        return false;
    }
    const size_t size = size_t(st.st_size);
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (base == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    ::mlock(base, size);
    *out = SharedMemory {fd, base, size};
    return true;
}

void ReleaseSharedMemory(SharedMemory* memory)
{
    // CloseFd ignores a negative descriptor. *memory is then reset to a default SharedMemory.
    if (memory->base) ::munmap(memory->base, memory->size);
    CloseFd(memory->fd);
    *memory = SharedMemory {};
}

// FUTEX_WAIT takes a relative timeout: 2500 ms becomes 2 s plus 500000000 ns. It returns at once
// if *word no longer equals expected. The result is ignored, so a wake, a timeout and a mismatch
// all look the same, and the caller must read the word again.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, uint32_t timeoutMs)
{
    timespec limit {};
    if (timeoutMs != kInfinite) {
        limit.tv_sec = timeoutMs / 1000;
        limit.tv_nsec = long(timeoutMs % 1000) * 1000000L;
    }
    // Not the private form: the word may be shared with another process.
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected,
              timeoutMs == kInfinite ? nullptr : &limit, nullptr, 0);
}

// Wakes every waiter (INT_MAX), not just one.
void FutexWake(std::atomic<uint32_t>* word)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Returns -1 when no pidfd could be opened.
int OpenProcessWatch(uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid_t(pid), 0)); }

bool ReapEnded(int processWatch, bool* signalled, int32_t* code)
{
    siginfo_t info {};
    // WNOHANG makes this a check, not a wait. It works only for a child of this process. When it
    // succeeds, the child is reaped.
    if (::waitid(idtype_t(3) /* P_PIDFD */, id_t(processWatch), &info, WEXITED | WNOHANG) != 0) return false;
    if (info.si_pid == 0) return false; // still running
    *signalled = info.si_code != CLD_EXITED;
    *code = info.si_status;
    return true;
}

// Signal 0 only tests whether the process exists; EPERM means it exists but belongs to another
// user. A pid of 0 is refused because kill would address the whole process group.
bool ProcessAlive(uint32_t pid) { return pid != 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

bool EndWatchedProcess(int processWatch)
{
    // Signalling through the pidfd reaches the watched process even if its number has been given
    // to another process.
    return processWatch >= 0 && ::syscall(SYS_pidfd_send_signal, processWatch, SIGKILL, nullptr, 0) == 0;
}

int WatchCloseSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Only the calling thread's mask changes, and threads it starts later inherit it. The blocked
    // signals then wait in the signalfd instead of ending the process.
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

int TakeCloseSignal(int fd)
{
    signalfd_siginfo info {};
    // Returns 0 when no signal is pending (the non-blocking read fails) or when the read is short.
    return ::read(fd, &info, sizeof(info)) == ssize_t(sizeof(info)) ? int(info.ssi_signo) : 0;
}

int CreateNamedEvent(const std::string& name)
{
    const std::string path = RendezvousPath(name);
    // Returns -1 for a name RendezvousPath refuses.
    return path.empty() ? -1 : ListenAt(path);
}

bool SetNamedEvent(const std::string& name)
{
    const std::string path = RendezvousPath(name);
    if (path.empty()) return false;
    const int fd = ConnectTo(path);
    if (fd < 0) return false;
    const char set = 1;
    // A single byte on a fresh connection sets the event; the connection is closed right after.
    const bool sent = SendAll(fd, &set, 1);
    ::close(fd);
    return sent;
}

bool WaitNamedEvent(int event, uint32_t timeoutMs)
{
    const uint64_t deadline = MonotonicMillis() + timeoutMs;
    for (;;) {
        const uint64_t now = MonotonicMillis();
        if (now >= deadline || !WaitReadable(event, uint32_t(deadline - now))) return false;
        const int fd = AcceptFrom(event);
        // A failed accept is retried until the deadline. A connection from another user, or one
        // that does not send its byte in time, is closed and waiting goes on.
        if (fd < 0) continue;
        uint32_t uid = ~0u;
        char set = 0;
        // Only a process of our user sets our events; the byte is read within what is left of the wait.
        const uint64_t left = MonotonicMillis() < deadline ? deadline - MonotonicMillis() : 0;
        const bool ok = PeerCredentials(fd, &uid, nullptr) && uid == CurrentUserId() &&
                        WaitReadable(fd, uint32_t(left)) && ReceiveSome(fd, &set, 1, true, nullptr) == 1;
        ::close(fd);
        if (ok) return true;
    }
}

void CloseNamedEvent(int event, const std::string& name)
{
    if (event < 0) return;
    const std::string path = RendezvousPath(name);
    // The socket file is removed before the directory, so the directory can be removed once this
    // was its last entry.
    if (!path.empty()) ::unlink(path.c_str());
    ::close(event);
    RemoveRendezvousIfEmpty();
}

bool IsExecutableFile(const std::string& path)
{
    struct stat st {};
    // stat follows links. S_ISREG keeps out directories, which would also pass the X_OK check.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace zuvst::platform
