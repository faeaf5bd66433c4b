// Starting a child process held before it runs, so that it can be watched from its first instruction.
#ifndef ZUVST_PLATFORM_PROCESS_H
#define ZUVST_PLATFORM_PROCESS_H

#include <cstdint>
#include <string>
#include <vector>

namespace zuvst::platform {

// The started child, waiting. The caller owns releaseFd until ReleaseHeldProcess, which closes it.
struct HeldProcess {
    uint32_t pid = 0;
    int releaseFd = -1; // writing to it (or closing it) lets the child go on to run the program
};

// Forks a child that waits for the release, then runs program with argv (argv[0] included) and the caller's
// environment and directory. False when no child could be made.
bool StartHeldProcess(const std::string& program, const std::vector<std::string>& argv, HeldProcess* out);
// Lets the child run the program.
void ReleaseHeldProcess(HeldProcess* process);

// Makes the calling process the leader of a process group of its own and starts its guardian: a small
// process in that group, holding nothing of the caller's, that ends the whole group with SIGKILL (the
// children the caller's code forked with it) once the caller has ended, or once host (0: none) has ended
// and the caller has not followed within graceMs (a caller stopped by SIGSTOP runs none of its own code).
// Call it before any thread starts. False when the group or the guardian could not be had.
bool StartGroupGuardian(uint32_t host, uint32_t graceMs);

} // namespace zuvst::platform

#endif
