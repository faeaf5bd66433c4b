// zuvst scan: probes every plug-in file under directories, each through a server of its own so that one
// that takes its server down or hangs costs only its own probe; several probes run at once, and each result
// is printed as soon as it is known.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <zuvst/scan_cache.h>

#include "cli.h"
#include "platform/wine.h"
#include "standin/record.h"

namespace zuvst_cli {

namespace {

using Json = nlohmann::ordered_json;

// One file to be probed, kept under both names so the result can be reported where the user looks
// for it while deduplication and the cache key go by the link-free path.
struct Found {
    std::string path;      // as found under the directory the user named
    std::string canonical; // every link resolved: each file is probed once
};

// State shared by every level of one walk, so that files reached through several named directories
// or links are gathered only once, in the order first met.
struct Walk {
    // Keyed by device and inode as stat reports them after following links, so a directory reached
    // under two names is also entered only once.
    std::set<std::pair<dev_t, ino_t>> directories; // a loop of links enters each directory once
    std::set<std::string> files;
    std::vector<Found> found;
};

// Gathers plug-in files depth first in sorted name order, which makes the probe order and the
// unsorted output repeatable from one run to the next. Entries that stat cannot read, such as
// broken links, are skipped. A directory sixteen levels below the named one is neither entered nor
// probed.
void Collect(const std::string& dir, Walk* walk, int depth = 0)
{
    struct stat st {};
    // A directory already in the set returns at once; this check comes before opendir so a cycle
    // of links ends here.
    if (stat(dir.c_str(), &st) != 0 || !walk->directories.insert({st.st_dev, st.st_ino}).second) return;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = (dir.size() > 1 && dir.back() == '/' ? dir : dir + "/") + name;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode) && depth < 16) {
            Collect(path, walk, depth + 1);
        } else if (S_ISREG(st.st_mode) && IsPlugInName(name)) {
            // A stand-in of ours (its record beside it) is not a plug-in of its own: its target is scanned
            // where it lies.
            if (access((path + zuvst::standin::kRecordSuffix).c_str(), F_OK) == 0) continue;
            char* real = realpath(path.c_str(), nullptr);
            const std::string canonical = real ? real : path;
            std::free(real);
            // When two links lead to the same file, only the first met in walk order is kept; if
            // realpath fails, the path as found stands in as its own key.
            if (walk->files.insert(canonical).second) walk->found.push_back({path, canonical});
        }
    }
}

// The usual places, when the user names none: the folders of VST_PATH and LXVST_PATH, else the customary ones.
std::vector<std::string> DefaultDirectories()
{
    // Each variable is split on colons with empty pieces dropped: "a::b:" yields "a" and "b",
    // since the end of the list counts as a final colon.
    std::vector<std::string> dirs;
    for (const char* variable : {"VST_PATH", "LXVST_PATH"}) {
        const char* value = std::getenv(variable);
        if (!value) continue;
        std::string list = value;
        for (size_t start = 0; start <= list.size();) {
            const size_t colon = std::min(list.find(':', start), list.size());
            if (colon > start) dirs.push_back(list.substr(start, colon - start));
            start = colon + 1;
        }
    }
    // When either variable is set, even to an empty value, only its directories are used and none
    // of the customary ones are added.
    if (std::getenv("VST_PATH") || std::getenv("LXVST_PATH")) return dirs;
    if (const char* home = std::getenv("HOME")) {
        dirs.push_back(std::string(home) + "/.vst");
        dirs.push_back(std::string(home) + "/.lxvst");
    }
    for (const char* d : {"/usr/lib/vst", "/usr/lib/lxvst", "/usr/local/lib/vst", "/usr/local/lib/lxvst"})
        dirs.push_back(d);
    // The usual Windows plug-in folders of the Wine prefix the Windows server runs in.
    const std::string programs = zuvst::platform::WinePrefix() + "/drive_c/Program Files/";
    for (const char* d : {"VstPlugins", "Steinberg/VstPlugins", "Common Files/VST2", "Common Files/Steinberg/VST2"})
        dirs.push_back(programs + d);
    return dirs;
}

// One probe in flight: the index into the found files, the child process, the read end of its
// stdout pipe, all output read so far, and the time after which it is killed.
struct Job {
    size_t index = 0;
    pid_t pid = -1;
    int out = -1;
    std::string text;
    std::chrono::steady_clock::time_point deadline;
    // Makes sure SIGKILL is sent only once while the job waits for its pipe to close.
    bool killed = false;
};

// Points at the running jobs only while Scan is looping, so KillScanChildren can reach them from
// outside; it is null at other times.
std::vector<Job>* g_running = nullptr;

bool Launch(Job* job, const Found& file, const Options& o)
{
    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of every exec'd probe except as the stdout that dup2 gives it.
    // As a result, a probe's pipe reaches end of file when that probe and whatever it shares the
    // pipe with are gone, and not when other probes end.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    const std::string timeout = std::to_string(o.timeout);
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull >= 0) {
            dup2(devnull, 2);
            dup2(devnull, 0);
        }
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        // The child runs this same executable again with the probe verb; stdin and stderr go to
        // /dev/null, so only the probe's JSON reaches the pipe.
        execl("/proc/self/exe", "zuvst", "probe", file.canonical.c_str(), "--json", "--timeout", timeout.c_str(),
              nullptr);
        // A failed exec writes nothing, which Scan later reports as a timeout.
        _exit(127);
    }
    close(pipeFds[1]);
    job->pid = pid;
    job->out = pipeFds[0];
    // The probe's own limit, the second its worker gets to stop, and a margin for starting a server.
    job->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeout + 6000);
    return true;
}

// Builds one output line for a result. In JSON mode it is a single-line dump with bad UTF-8
// replaced; otherwise it is the result padded to eight columns, the path, and a detail that
// depends on the result: the name, the server end for a crash, or the words and status for a
// failure or timeout.
std::string Line(const Json& j, const Options& o)
{
    if (o.json) return j.dump(-1, ' ', false, Json::error_handler_t::replace);
    const std::string result = j.value("result", "");
    std::string what = j.value("name", "");
    if (result == "crashed") what = j.value("serverEnd", "");
    if (result == "failed" || result == "timeout") what = j.value("words", "") + "; status " + j.value("status", "");
    char head[16];
    std::snprintf(head, sizeof(head), "%-8s ", result.c_str());
    std::string line = head + j.value("path", "") + "  " + what;
    if (j.contains("subPlugins"))
        for (const Json& s : j["subPlugins"])
            line += "\n         sub-plug-in " + IdText(s.value("uniqueId", 0)) + "  " + s.value("name", "");
    return line;
}

} // namespace

void KillScanChildren()
{
    // Every job in the list has a real pid, because jobs are added only after Launch succeeds.
    if (g_running)
        for (const Job& j : *g_running) kill(j.pid, SIGKILL);
}

int Scan(const Options& given)
{
    Options o = given;
    // A timeout of zero means the default probe limit.
    if (!o.timeout) o.timeout = kProbeLimitMs;
    Walk walk;
    if (o.files.empty()) {
        for (const std::string& dir : DefaultDirectories()) {
            struct stat st {};
            if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Collect(dir, &walk);
        }
    } else {
        for (const std::string& dir : o.files) {
            struct stat st {};
            if (stat(dir.c_str(), &st) != 0) return FailWhy("scanning", dir, std::strerror(errno));
            // Every named directory is checked before any walk starts, so a bad argument fails the
            // scan before anything is probed; missing default directories are skipped silently.
            if (!S_ISDIR(st.st_mode)) return FailWhy("scanning", dir, "it is not a directory");
        }
        for (const std::string& dir : o.files) Collect(dir, &walk);
    }
    const std::vector<Found>& files = walk.found;
    const auto start = std::chrono::steady_clock::now();
    // Lines are stored by file index so that sort mode can print them by path at the end, whatever
    // order the probes finished in.
    std::vector<std::string> lines(files.size());
    std::map<std::string, int> counts;
    std::vector<Job> running;
    g_running = &running;
    size_t next = 0, finished = 0;
    // A progress setting of 1 forces the counter on; -1 shows it only when stderr is a terminal.
    const bool progress = o.progress == 1 || (o.progress == -1 && isatty(2));
    // What an earlier scan learnt of a file that has not changed since is taken as it is (crashes and hangs
    // included, so that a plug-in that takes its server down is not probed again until it changes).
    zuvst::engine::ScanCache cache;
    const std::string setAside = cache.Load();
    if (!setAside.empty()) std::fprintf(stderr, "zuvst: %s\n", setAside.c_str());
    const auto report = [&](size_t index, const std::string& line) {
        lines[index] = line;
        if (!o.sort) {
            // Clears the progress counter line first so the result is not printed over it.
            if (progress) std::fputs("\r\033[K", stderr);
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
        ++finished;
        if (progress) std::fprintf(stderr, "\rscanned %zu of %zu", finished, files.size());
    };
    size_t fromCache = 0;
    while (finished < files.size()) {
        // At least one job runs even when jobs is zero or negative. A cache hit is reported right
        // away without using a slot, so many cached files can be reported in one pass.
        while (running.size() < size_t(std::max(o.jobs, 1)) && next < files.size()) {
            std::string kept;
            if (!o.rescan && cache.Find(files[next].canonical, &kept)) {
                Json result = Json::parse(kept, nullptr, false);
                // A cached entry that does not parse as an object falls through and the file is
                // probed again.
                if (result.is_object()) {
                    result["path"] = ShownPath(files[next].path);
                    result["canonicalPath"] = ShownPath(files[next].canonical);
                    result["cached"] = true;
                    ++counts[result.value("result", "")];
                    ++fromCache;
                    report(next, Line(result, o));
                    ++next;
                    continue;
                }
            }
            Job job;
            job.index = next;
            if (!Launch(&job, files[next], o))
                return FailWhy("starting a probe of", files[next].path, std::strerror(errno));
            ++next;
            running.push_back(job);
        }
        std::vector<pollfd> fds;
        for (Job& j : running) fds.push_back(pollfd {j.out, POLLIN, 0});
        // The 100 ms limit wakes the loop to check deadlines even when no probe writes anything.
        // The return value is not used; each revents is examined instead.
        poll(fds.data(), fds.size(), 100);
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < running.size();) {
            Job& j = running[i];
            char buffer[4096];
            bool ended = false;
            // A read of zero (end of file) or an error marks the job as ended; a killed job is
            // finished only once its pipe reports end.
            if (fds[i].revents) {
                const ssize_t n = read(j.out, buffer, sizeof(buffer));
                if (n > 0)
                    j.text.append(buffer, size_t(n));
                else
                    ended = true;
            }
            if (!ended && now > j.deadline && !j.killed) {
                kill(j.pid, SIGKILL); // its server sees its host gone and ends
                j.killed = true;
            }
            if (!ended) {
                ++i;
                continue;
            }
            close(j.out);
            waitpid(j.pid, nullptr, 0);
            const Found& file = files[j.index];
            // Empty output, partial output, or output that is not an object is reported as a
            // timeout.
            Json result = Json::parse(j.text, nullptr, false);
            if (!result.is_object()) {
                result = Json::object();
                result["path"] = file.path;
                result["result"] = "timeout";
                result["serverEnd"] = "";
                result["status"] = Status(ZU_E_CANCELLED);
                result["words"] = "timed out: the probe did not come back";
            }
            // The probe's own output is cached before the path fields are overwritten; a timeout
            // is cached too, so a hanging file is not probed again until it changes.
            cache.Put(file.canonical, result.dump(-1, ' ', false, Json::error_handler_t::replace));
            // Reported under the path as found; the file itself in a field of its own.
            result["path"] = ShownPath(file.path);
            result["canonicalPath"] = ShownPath(file.canonical);
            result["cached"] = false;
            ++counts[result.value("result", "")];
            report(j.index, Line(result, o));
            running.erase(running.begin() + long(i));
            // The poll entries are removed together with the job so both lists stay aligned by
            // index within this pass.
            fds.erase(fds.begin() + long(i));
        }
    }
    g_running = nullptr;
    if (progress) std::fputc('\n', stderr);
    if (o.sort) {
        std::vector<size_t> order(files.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return files[a].path < files[b].path; });
        for (size_t i : order) std::printf("%s\n", lines[i].c_str());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string summary;
    // Only these four results appear in the summary, each shown even when it is zero; other result
    // values are counted but not shown.
    for (const char* r : {"ok", "failed", "crashed", "timeout"})
        summary += std::string(summary.empty() ? "" : ", ") + std::to_string(counts[r]) + " " + r;
    std::string error;
    if (!cache.Save(&error)) std::fprintf(stderr, "zuvst: warning: the scan cache was not kept: %s\n", error.c_str());
    // In JSON mode the summary goes to stderr so stdout carries only JSON lines. A cache that
    // could not be saved gives only a warning, and the scan still returns done.
    std::fprintf(o.json ? stderr : stdout, "%zu files in %.1f s with %d job(s): %s (%zu from the cache)\n",
                 files.size(), seconds, std::max(o.jobs, 1), summary.c_str(), fromCache);
    return kExitDone;
}

} // namespace zuvst_cli
