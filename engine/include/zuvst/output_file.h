// Writing a file so that a failure, a signal or Ctrl-C never leaves it half written nor destroys what was
// there: a regular target is written to a temporary file beside it and renamed over it only on Commit.
// Anything else (a device such as /dev/null, a FIFO, a terminal) is written directly and never renamed over.
#ifndef ZUVST_OUTPUT_FILE_H
#define ZUVST_OUTPUT_FILE_H

#include <string>

namespace zuvst_io {

// Owns its descriptor and temporary file; one thread at a time. Its temporary name is also listed process-wide
// (one of 16 slots; past them it is not) so that RemoveTemporaryFiles, from any thread or a signal handler,
// can remove it.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile(); // removes the temporary file unless committed

    // Opens the target for writing; false with *error in words (strerror) when it cannot be.
    bool Open(const std::string& target, std::string* error);
    int Fd() const { return m_fd; }
    // Writes all of data (a short write goes on, EINTR is retried); false with *error (strerror) otherwise.
    bool Write(const std::string& data, std::string* error);
    // True when the target is written in place (not a regular file).
    bool Direct() const { return m_direct; }
    // Flushes and puts the file in place (a replaced file keeps its mode); false with *error otherwise.
    bool Commit(std::string* error);
    // Removes the temporary file; the target stays as it was.
    void Abandon();

private:
    std::string m_target;    // the path renamed over (a symbolic link's own target)
    std::string m_temporary; // empty when direct
    int m_fd = -1;
    int m_slot = -1;
    bool m_direct = false;
    bool m_replaces = false;
    unsigned m_mode = 0;
    unsigned m_uid = 0, m_gid = 0;
};

// True when both name one existing file (same device and inode, through any link).
bool SameFile(const std::string& a, const std::string& b);

// Removes every temporary file an OutputFile of this process holds open. Async-signal-safe: for a handler
// of SIGINT or SIGTERM, and for a watchdog that ends the program.
void RemoveTemporaryFiles();

// The marker in a temporary file's name: ".NAME.<marker><pid>-<random>.tmp" beside NAME.
extern const char kTemporaryMarker[];

} // namespace zuvst_io

#endif
