// Reads a file's executable header: which format and machine a library is built for, and so where it can run.
#ifndef ZUVST_PLATFORM_EXECUTABLE_INFO_H
#define ZUVST_PLATFORM_EXECUTABLE_INFO_H

#include <cstdint>
#include <string>

namespace zuvst::platform {

enum class ExecutableFormat { kUnreadable, kOther, kElf, kPe };

struct ExecutableInfo {
    ExecutableFormat format = ExecutableFormat::kUnreadable;
    uint16_t machine = 0; // ELF e_machine, or the PE header's machine field
    bool elf64 = false;   // ELF: the 64-bit class
    bool elfLittle = false;
    bool elfLoadable = false; // ELF: a shared object or an executable
};

// The header as read; a file that cannot be opened is kUnreadable, one that is neither ELF nor PE kOther.
// PE: "MZ", the 32-bit offset at byte 60 to "PE\0\0", and the 16-bit machine field right after it.
ExecutableInfo ReadExecutableInfo(const char* path);

// The format and machine in words, for messages: "PE i386 (32-bit x86)", "ELF AArch64 (64-bit)".
std::string DescribeExecutable(const ExecutableInfo& info);

constexpr uint16_t kPeMachineI386 = 0x14C;
constexpr uint16_t kPeMachineAmd64 = 0x8664;

// True for an ELF shared object or executable of this process's own class, byte order and machine.
bool IsNativeLibraryFile(const char* path);
bool IsNativeLibrary(const ExecutableInfo& info);

} // namespace zuvst::platform

#endif
