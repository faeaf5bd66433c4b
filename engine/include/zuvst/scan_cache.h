// The scan's memory of plug-in files: each probe result kept under the file's canonical path with its size,
// modification time and the zuvst version, so that a second scan probes only what changed. Shared by the
// command line and the Python package: read and written under a lock, replaced whole by a rename.
#ifndef ZUVST_SCAN_CACHE_H
#define ZUVST_SCAN_CACHE_H

#include <cstdint>
#include <map>
#include <string>

namespace zuvst::engine {

// Not locked: one thread at a time. Other processes (and other objects) meet it only in the file.
class ScanCache {
public:
    // $XDG_CACHE_HOME/zuvst/plugins.json, else ~/.cache/zuvst/plugins.json ("" when neither can be named).
    static std::string DefaultPath();
    // The zuvst version entries are written with; entries of another version do not count.
    static const char* Version();

    explicit ScanCache(std::string file = DefaultPath()) : m_file(std::move(file)) {}
    // Reads the file under a shared lock. A missing file or another version's gives an empty cache. What is
    // not a cache of ours (not a regular file, larger than 32 MiB, not JSON, nested deeper than 16 levels,
    // not of the cache's shape) is renamed to FILE.bad, so that a new cache is written: the returned line
    // says so ("" otherwise). An entry of the wrong types is left out, and its file probed again.
    std::string Load();
    // The result (a JSON object's text) kept for this file when its size and modification time are those
    // it had when it was probed, and it was probed by this version.
    bool Find(const std::string& canonicalPath, std::string* result) const;
    void Put(const std::string& canonicalPath, const std::string& result);
    // Writes under an exclusive lock, merged with what another process wrote meanwhile (its entries stay,
    // ours replace theirs for the same file), to a temporary file renamed over the cache. False with *error.
    bool Save(std::string* error);

private:
    struct Entry {
        int64_t size = 0, mtime = 0; // mtime in nanoseconds
        std::string result;
    };
    static bool Stamp(const std::string& path, int64_t* size, int64_t* mtime);
    std::string m_file;
    std::map<std::string, Entry> m_entries, m_changed;
};

} // namespace zuvst::engine

#endif
