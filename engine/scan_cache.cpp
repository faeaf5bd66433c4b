#include "zuvst/scan_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>

#include "zuvst/output_file.h"

#ifndef ZUVST_VERSION
#define ZUVST_VERSION "0"
#endif

namespace fs = std::filesystem;

namespace zuvst::engine {

namespace {

using Json = nlohmann::ordered_json;

// A lock file beside the cache: the cache itself is replaced by renames, so it cannot carry the lock.
struct FileLock {
    int fd = -1;
    FileLock(const std::string& cache, int how)
    {
        fd = ::open((cache + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::flock(fd, how);
    }
    ~FileLock()
    {
        if (fd >= 0) ::close(fd); // closing releases the lock
    }
};

// An entry is under a kilobyte: this holds tens of thousands of plug-ins, and bounds what a stray file costs.
constexpr size_t kMaxBytes = size_t(32) << 20;
// Deeper than any cache of ours (the top, plugins, a file, its result, subPlugins, one of them): the parser
// keeps deeper values out, and no recursion over the tree (a dump) meets them.
constexpr int kMaxDepth = 16;

// Discarded when it is not JSON; *deep when it nests past kMaxDepth (what lies deeper is left out).
Json ParseBounded(const std::string& text, bool* deep)
{
    return Json::parse(
        text,
        [deep](int depth, Json::parse_event_t, Json&) {
            *deep = *deep || depth > kMaxDepth;
            return !*deep;
        },
        false);
}

bool Is(const Json& object, const char* key, bool (Json::*type)() const noexcept, bool required = false)
{
    const auto it = object.find(key);
    return it == object.end() ? !required : ((*it).*type)();
}

// What the command line's and the Python package's readers take from a result, each of the type they read.
bool GoodResult(const Json& r)
{
    if (!r.is_object() || !Is(r, "result", &Json::is_string, true)) return false;
    for (const char* key : {"path", "canonicalPath", "serverEnd", "status", "name", "vendor", "product", "words"})
        if (!Is(r, key, &Json::is_string)) return false;
    for (const char* key :
         {"uniqueId", "version", "vendorVersion", "programs", "params", "inputs", "outputs", "initialDelay", "flags"})
        if (!Is(r, key, &Json::is_number_integer)) return false;
    if (!Is(r, "subPlugins", &Json::is_array)) return false;
    if (r.contains("subPlugins"))
        for (const Json& sub : r["subPlugins"])
            if (!sub.is_object() || !Is(sub, "uniqueId", &Json::is_number_integer) ||
                !Is(sub, "name", &Json::is_string))
                return false;
    return true;
}

bool GoodEntry(const Json& e)
{
    return e.is_object() && Is(e, "size", &Json::is_number_integer, true) &&
           Is(e, "mtime", &Json::is_number_integer, true) && e.contains("result") && GoodResult(e["result"]);
}

enum class Found { None, Good, Bad };

// Reads the cache: None when there is none (or it is another version's), Bad with *why when what is there
// is not a cache of ours. A FIFO or a device is never waited on: it is opened without blocking and refused.
Found Read(const std::string& file, Json* out, std::string* why)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return Found::None;
        *why = std::strerror(errno);
        return Found::Bad;
    }
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) != 0)
        *why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *why = "it is not a regular file";
    else if (size_t(st.st_size) > kMaxBytes)
        *why = "it is larger than 32 MiB";
    for (char buffer[65536]; why->empty();) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) *why = std::strerror(errno);
        if (n <= 0) break;
        text.append(buffer, size_t(n));
        if (text.size() > kMaxBytes) *why = "it is larger than 32 MiB";
    }
    ::close(fd);
    if (!why->empty()) return Found::Bad;
    bool deep = false;
    *out = ParseBounded(text, &deep);
    if (deep)
        *why = "it is nested deeper than " + std::to_string(kMaxDepth) + " levels";
    else if (out->is_discarded())
        *why = "it is not JSON";
    else if (!out->is_object() || !Is(*out, "version", &Json::is_string, true) ||
             !Is(*out, "plugins", &Json::is_object, true))
        *why = "it is not a scan cache";
    if (!why->empty()) return Found::Bad;
    return (*out)["version"] == ScanCache::Version() ? Found::Good : Found::None;
}

// A cache that cannot be read is moved out of the way (kept for a look), so that a new one is written.
std::string SetAside(const std::string& file, const std::string& why)
{
    const std::string aside = file + ".bad";
    if (::rename(file.c_str(), aside.c_str()) != 0)
        return "the scan cache " + file + " is not used (" + why + ") and could not be set aside (" +
               std::strerror(errno) + ")";
    return "the scan cache " + file + " was set aside as " + aside + " (" + why + ") and is rebuilt";
}

} // namespace

const char* ScanCache::Version() { return ZUVST_VERSION; }

std::string ScanCache::DefaultPath()
{
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/zuvst/plugins.json";
    const char* home = std::getenv("HOME");
    if (home && home[0]) return std::string(home) + "/.cache/zuvst/plugins.json";
    return {};
}

bool ScanCache::Stamp(const std::string& path, int64_t* size, int64_t* mtime)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    *size = int64_t(st.st_size);
    *mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

std::string ScanCache::Load()
{
    m_entries.clear();
    if (m_file.empty()) return {};
    FileLock lock(m_file, LOCK_SH);
    Json j;
    std::string why;
    const Found found = Read(m_file, &j, &why);
    if (found == Found::Bad) return SetAside(m_file, why);
    if (found == Found::None) return {};
    // An entry of the wrong shape is left out (its file is probed again); the others count.
    for (const auto& [path, e] : j["plugins"].items())
        if (GoodEntry(e))
            m_entries[path] = Entry {e["size"].get<int64_t>(), e["mtime"].get<int64_t>(), e["result"].dump()};
    return {};
}

bool ScanCache::Find(const std::string& canonicalPath, std::string* result) const
{
    auto it = m_entries.find(canonicalPath);
    if (it == m_entries.end()) return false;
    int64_t size = 0, mtime = 0;
    if (!Stamp(canonicalPath, &size, &mtime) || size != it->second.size || mtime != it->second.mtime) return false;
    *result = it->second.result;
    return true;
}

void ScanCache::Put(const std::string& canonicalPath, const std::string& result)
{
    Entry e;
    if (!Stamp(canonicalPath, &e.size, &e.mtime)) return;
    e.result = result;
    m_entries[canonicalPath] = e;
    m_changed[canonicalPath] = e;
}

bool ScanCache::Save(std::string* error)
{
    if (m_changed.empty()) return true;
    if (m_file.empty()) {
        *error = "no cache folder (neither XDG_CACHE_HOME nor HOME is set)";
        return false;
    }
    std::error_code ec;
    fs::create_directories(fs::path(m_file).parent_path(), ec);
    FileLock lock(m_file, LOCK_EX);
    if (lock.fd < 0) {
        *error = "cannot lock " + m_file;
        return false;
    }
    Json j;
    std::string bad;
    const Found found = Read(m_file, &j, &bad);
    if (found == Found::Bad) SetAside(m_file, bad);
    if (found != Found::Good) j = Json {{"version", Version()}, {"plugins", Json::object()}};
    for (auto it = j["plugins"].begin(); it != j["plugins"].end();)
        it = GoodEntry(*it) ? std::next(it) : j["plugins"].erase(it);
    for (const auto& [path, e] : m_changed) {
        bool deep = false;
        Json result = ParseBounded(e.result, &deep);
        if (deep || !GoodResult(result)) continue;
        j["plugins"][path] = Json {{"size", e.size}, {"mtime", e.mtime}, {"result", result}};
    }
    const std::string text = j.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
    zuvst_io::OutputFile out;
    std::string why;
    if (!out.Open(m_file, &why)) {
        *error = "cannot write " + m_file + " (" + why + ")";
        return false;
    }
    if (!out.Write(text, &why) || !out.Commit(&why)) {
        *error = "cannot write " + m_file + " (" + why + ")";
        return false;
    }
    m_changed.clear();
    return true;
}

} // namespace zuvst::engine
