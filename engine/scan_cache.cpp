#include "zuvst/scan_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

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

bool Read(const std::string& file, Json* out)
{
    std::ifstream in(file);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    *out = Json::parse(text.str(), nullptr, false);
    return out->is_object() && out->value("version", "") == ScanCache::Version() && (*out)["plugins"].is_object();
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

void ScanCache::Load()
{
    m_entries.clear();
    if (m_file.empty()) return;
    FileLock lock(m_file, LOCK_SH);
    Json j;
    if (!Read(m_file, &j)) return;
    for (const auto& [path, e] : j["plugins"].items()) {
        if (!e.is_object() || !e.contains("result")) continue;
        m_entries[path] = Entry {e.value("size", int64_t(-1)), e.value("mtime", int64_t(-1)), e["result"].dump()};
    }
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
    if (!Read(m_file, &j)) j = Json {{"version", Version()}, {"plugins", Json::object()}};
    for (const auto& [path, e] : m_changed) {
        Json result = Json::parse(e.result, nullptr, false);
        if (result.is_discarded()) continue;
        j["plugins"][path] = Json {{"size", e.size}, {"mtime", e.mtime}, {"result", result}};
    }
    const std::string text = j.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
    zuvst_io::OutputFile out;
    std::string why;
    if (!out.Open(m_file, &why)) {
        *error = "cannot write " + m_file + " (" + why + ")";
        return false;
    }
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(out.Fd(), text.data() + done, text.size() - done);
        if (n <= 0) {
            *error = "cannot write " + m_file;
            return false;
        }
        done += size_t(n);
    }
    if (!out.Commit(&why)) {
        *error = "cannot write " + m_file + " (" + why + ")";
        return false;
    }
    m_changed.clear();
    return true;
}

} // namespace zuvst::engine
