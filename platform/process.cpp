#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/ipc.h"

namespace zuvst::platform {

namespace {

// Closes every descriptor from `first` on (async-signal-safe: it runs between fork and exec).
void CloseFrom(int first)
{
#if defined(SYS_close_range)
    if (::syscall(SYS_close_range, unsigned(first), ~0u, 0u) == 0) return;
#endif
    for (int fd = first; fd < 65536; ++fd) ::close(fd);
}

} // namespace

bool StartHeldProcess(const std::string& program, const std::vector<std::string>& argv, HeldProcess* out)
{
    // Everything the child needs is prepared before the fork: after it only async-signal-safe calls run.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The host's environment, with the rendezvous directory this process uses (if it is a private one).
    const std::string rendezvous = RendezvousEnvironment();
    const std::string variable = rendezvous.substr(0, rendezvous.find('=') + 1);
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
        if (variable.empty() || std::strncmp(*e, variable.c_str(), variable.size()) != 0) env.push_back(*e);
    if (!rendezvous.empty()) env.push_back(const_cast<char*>(rendezvous.c_str()));
    env.push_back(nullptr);
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(gate[0]);
        ::close(gate[1]);
        return false;
    }
    if (pid == 0) {
        ::close(gate[1]);
        // Signals the host blocked or ignored must not follow the server into its program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // Nothing of the host's but its standard error: the gate moves to 3 and every descriptor above it
        // closes, so that no pipe or file of the host stays open in the server for as long as it runs.
        constexpr int kGate = 3;
        if (gate[0] != kGate && ::dup2(gate[0], kGate) < 0) ::_exit(127);
        CloseFrom(kGate + 1);
        // Standard input reads nothing; standard output is standard error, so that what a plug-in prints
        // never enters the host's data stream.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            if (::fcntl(2, F_GETFD) < 0) ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        ::dup2(2, 1);
        char go;
        while (::read(kGate, &go, 1) < 0) {}
        ::close(kGate);
        ::execve(program.c_str(), args.data(), env.data());
        ::_exit(127);
    }
    ::close(gate[0]);
    *out = HeldProcess {static_cast<uint32_t>(pid), gate[1]};
    return true;
}

bool StartGroupGuardian(uint32_t host, uint32_t graceMs)
{
    const pid_t self = ::getpid();
    if (::getpgrp() != self && ::setpgid(0, 0) != 0) return false;
    const int selfWatch = OpenProcessWatch(uint32_t(self));
    const int hostWatch = host > 1 ? OpenProcessWatch(host) : -1;
    const pid_t guardian = selfWatch >= 0 ? ::fork() : -1;
    if (guardian != 0) {
        CloseFd(selfWatch);
        CloseFd(hostWatch);
        return guardian > 0;
    }
    // The guardian: async-signal-safe calls only. It keeps the two watches at 3 and 4 and nothing else, so
    // that no socket, pipe or file of the caller's stays open in it.
    constexpr int kSelf = 3, kHost = 4, kAbove = 10;
    const int self2 = ::fcntl(selfWatch, F_DUPFD, kAbove);
    const int host2 = hostWatch >= 0 ? ::fcntl(hostWatch, F_DUPFD, kAbove) : -1;
    if (self2 < 0 || ::dup2(self2, kSelf) < 0 || (hostWatch >= 0 && (host2 < 0 || ::dup2(host2, kHost) < 0)))
        ::_exit(1);
    CloseFrom(hostWatch >= 0 ? kHost + 1 : kSelf + 1);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2 && null >= 0; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
    ::prctl(PR_SET_NAME, "zuvst-guardian"); // not counted as a server by whoever looks for those
    // A terminal's signals to the group are for the caller; the guardian stays until it has done its work.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGPIPE}) ::signal(sig, SIG_IGN);
    pollfd watches[2] = {{kSelf, POLLIN, 0}, {kHost, POLLIN, 0}};
    while (::poll(watches, hostWatch >= 0 ? 2 : 1, -1) <= 0) {}
    if (!watches[0].revents) {
        pollfd caller {kSelf, POLLIN, 0};
        while (::poll(&caller, 1, int(graceMs)) < 0) {}
    }
    // The group keeps its id while the guardian, one of its members, lives: this hits no other process.
    ::kill(-self, SIGKILL);
    ::_exit(0);
}

void ReleaseHeldProcess(HeldProcess* process)
{
    if (process->releaseFd < 0) return;
    const char go = 1;
    [[maybe_unused]] ssize_t n = ::write(process->releaseFd, &go, 1);
    ::close(process->releaseFd);
    process->releaseFd = -1;
}

} // namespace zuvst::platform
