/*
 * Finds Wine's loader and wine server, makes the prefix folder, then, holding a file lock on the
 * prefix, starts the wine server with a keep time and runs wineboot when the server is new or the
 * prefix is not yet made. Every program goes through RunQuietly: the host's environment without
 * its display, the caller's settings in place of entries of the same name, the standard
 * descriptors on /dev/null and every other one closed, and a poll of waitpid until a deadline.
 */
#include "platform/wine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/ipc.h"

// The host's environment, copied into each spawned program's environment.
extern char** environ;

namespace zuvst::platform {

namespace {

// An unset variable and an empty one both give "", so callers treat them alike.
std::string Getenv(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Tries, in order: `named`, `besideDir` + `name` (so besideDir must end in '/'), each PATH entry,
// then `fallback`; "" when none is executable.
std::string FindProgram(const std::string& named, const char* name, const std::string& besideDir, const char* fallback)
{
    if (!named.empty() && IsExecutableFile(named)) return named;
    if (!besideDir.empty() && IsExecutableFile(besideDir + name)) return besideDir + name;
    const std::string path = Getenv("PATH");
    // `at <= size` lets the last entry count; empty entries are skipped, so "/a::/b" tries "/a"
    // and "/b" only, and an empty PATH tries nothing.
    for (size_t at = 0; at <= path.size();) {
        const size_t end = std::min(path.find(':', at), path.size());
        const std::string candidate = path.substr(at, end - at) + "/" + name;
        if (end > at && IsExecutableFile(candidate)) return candidate;
        at = end + 1;
    }
    return IsExecutableFile(fallback) ? fallback : std::string();
}

// Runs a program with the host's environment and `settings`, without a display (making a prefix must show no
// window) and with no descriptor of the host; kills it at the limit. The exit status, or -1.
int RunQuietly(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& settings, uint32_t limitMs)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> env;
    // A setting is "NAME=value": the name and its '=' are compared, so "WINEPREFIX=x" replaces the
    // host's WINEPREFIX but keeps WINEPREFIXES.
    const auto replaced = [&](const char* entry) {
        for (const char* dropped : {"DISPLAY=", "WAYLAND_DISPLAY="})
            if (std::strncmp(entry, dropped, std::strlen(dropped)) == 0) return true;
        for (const std::string& s : settings)
            if (std::strncmp(entry, s.c_str(), s.find('=') + 1) == 0) return true;
        return false;
    };
    for (char** e = environ; e && *e; ++e)
        if (!replaced(*e)) env.push_back(*e);
    for (const std::string& s : settings) env.push_back(const_cast<char*>(s.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0 to 2 are /dev/null and 3 upward are closed in the child, so a long-lived Wine
    // process holds none of the host's pipes.
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Without this, the child would inherit the calling thread's blocked signals.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno; the program is not searched
    // for in PATH, so it must be a path, as FindProgram gives.
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // A program ended by a signal counts as failed (-1), like one that is killed.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool MakeDirectories(const std::string& path)
{
    // Starting at 1 keeps an absolute path's leading '/' from being a split: "/home/u/x" makes
    // "/home", then "/home/u", then "/home/u/x" (at npos takes the whole path); folders that exist
    // already are accepted.
    for (size_t at = 1; at != std::string::npos;) {
        at = path.find('/', at + 1);
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

} // namespace

std::string WinePrefix()
{
    if (std::string given = Getenv("WINEPREFIX"); !given.empty()) return given;
    std::string data = Getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require.
    if (data.empty() || data[0] != '/') data = Getenv("HOME") + "/.local/share";
    return data + "/zuvst/wine";
}

namespace {

// Held while one host makes Wine ready, so that two hosts never make the same prefix at once; waits at most
// `limitMs` for another host's turn.
class PrefixLock {
public:
    PrefixLock(const std::string& prefix, uint32_t limitMs)
    {
        // The lock file lies beside the prefix folder, in its parent. The loop retries a
        // non-blocking flock every 20 ms until the deadline; after a failed open or at the
        // deadline the constructor returns without the lock.
        m_fd = ::open((prefix + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~PrefixLock()
    {
        if (m_fd >= 0) ::close(m_fd); // closing lets go of the lock
    }
    PrefixLock(const PrefixLock&) = delete;
    PrefixLock& operator=(const PrefixLock&) = delete;

private:
    int m_fd = -1;
};

} // namespace

bool PrepareWine(WineSetup* setup, std::string* error)
{
    setup->loader = FindProgram(Getenv("ZUVST_WINE"), "wine64", "", "/usr/lib/wine/wine64");
    if (setup->loader.empty()) {
        *error = "Wine is not installed (no wine64 in PATH nor in /usr/lib/wine; ZUVST_WINE may name it)";
        return false;
    }
    // The folder keeps its trailing '/'; a loader with no '/' gives rfind npos + 1 = 0, an empty
    // folder, and the beside step is skipped.
    const std::string loaderDir = setup->loader.substr(0, setup->loader.rfind('/') + 1);
    const std::string wineserver = FindProgram("", "wineserver", loaderDir, "/usr/lib/wine/wineserver");
    if (wineserver.empty()) {
        *error = "Wine's wineserver was not found beside " + setup->loader;
        return false;
    }
    const std::string prefix = WinePrefix();
    setup->environment = {"WINEPREFIX=" + prefix};
    // Wine's messages only when asked for; no prompt to install its .NET and HTML engines, no menu entries.
    if (Getenv("WINEDEBUG").empty()) setup->environment.push_back("WINEDEBUG=-all");
    if (Getenv("WINEDLLOVERRIDES").empty())
        setup->environment.push_back("WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d");
    // The wine server starts in the prefix's folder; Wine fills a new, empty one.
    if (!MakeDirectories(prefix)) {
        *error = "cannot make the folder of the Wine prefix " + prefix;
        return false;
    }
    // Held until PrepareWine returns, over the server's start and wineboot.
    const PrefixLock lock(prefix, kWinePrefixLimitMs);
    struct stat st {};
    // The prefix counts as made when its system.reg exists.
    const bool made = ::stat((prefix + "/system.reg").c_str(), &st) == 0;
    // Exit status 0: a new wine server; 2: one runs already for this prefix, with Wine's processes.
    const int started = RunQuietly(wineserver, {wineserver, "-p" + std::to_string(kWineKeepSeconds)},
                                   setup->environment, 5000);
    // A server that runs already and a made prefix: nothing more to start.
    if (started == 2 && made) return true;
    if (started != 0 && started != 2) {
        *error = "the wine server did not start (" + wineserver + ")";
        return false;
    }
    // A new server, or a running one with an unmade prefix, needs wineboot; the limit is the
    // shorter one only when the prefix already exists.
    if (RunQuietly(setup->loader, {setup->loader, "wineboot"}, setup->environment,
                   made ? kWineBootLimitMs : kWinePrefixLimitMs) != 0) {
        *error = made ? "Wine did not start in its prefix " + prefix + " within " +
                            std::to_string(kWineBootLimitMs / 1000) + " s"
                      : "the Wine prefix " + prefix + " could not be made within " +
                            std::to_string(kWinePrefixLimitMs / 1000) + " s";
        return false;
    }
    return true;
}

} // namespace zuvst::platform
