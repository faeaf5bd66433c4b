/*
 * Reads the start of a file with pread to class it as ELF, PE or neither, keeping the ELF class,
 * byte order, type and machine or the PE machine. DescribeExecutable turns that record into
 * message text, and IsNativeLibrary compares it with this build's own class, byte order and
 * machine.
 */
#include "platform/executable_info.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace zuvst::platform {

namespace {

bool ReadAt(int fd, off_t offset, void* out, size_t size)
{
    // A short read counts as failure, so a file shorter than the requested header never matches
    // it.
    return ::pread(fd, out, size, offset) == static_cast<ssize_t>(size);
}

uint16_t Little16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

const char* PeMachineName(uint16_t machine)
{
    switch (machine) {
    case kPeMachineI386: return "i386 (32-bit x86)";
    case kPeMachineAmd64: return "x86-64";
    case 0xAA64: return "ARM64";
    case 0x1C0:
    case 0x1C2:
    case 0x1C4: return "ARM (32-bit)";
    case 0x200: return "Itanium";
    default: return nullptr;
    }
}

const char* ElfMachineName(uint16_t machine)
{
    switch (machine) {
    case EM_386: return "i386";
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "AArch64";
    case EM_ARM: return "ARM";
    case EM_PPC64: return "PowerPC 64";
    case EM_RISCV: return "RISC-V";
    default: return nullptr;
    }
}

} // namespace

ExecutableInfo ReadExecutableInfo(const char* path)
{
    ExecutableInfo info;
    if (!path) return info;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return info;
    // Once opened, the file is kOther unless a header below matches; kUnreadable is left only for
    // a null path or a failed open.
    info.format = ExecutableFormat::kOther;
    // EI_NIDENT identification bytes, then e_type and e_machine of 2 bytes each, which follow them
    // in the 32-bit and 64-bit headers alike.
    unsigned char head[EI_NIDENT + 4] = {};
    if (ReadAt(fd, 0, head, sizeof(head)) && std::memcmp(head, ELFMAG, SELFMAG) == 0) {
        info.format = ExecutableFormat::kElf;
        info.elf64 = head[EI_CLASS] == ELFCLASS64;
        info.elfLittle = head[EI_DATA] == ELFDATA2LSB;
        const unsigned char* fields = head + EI_NIDENT;
        // Any EI_DATA other than little-endian is read as big-endian.
        const uint16_t type = info.elfLittle ? Little16(fields) : static_cast<uint16_t>(fields[0] << 8 | fields[1]);
        info.machine = info.elfLittle ? Little16(fields + 2) : static_cast<uint16_t>(fields[2] << 8 | fields[3]);
        info.elfLoadable = type == ET_DYN || type == ET_EXEC;
    } else if (ReadAt(fd, 0, head, 2) && head[0] == 'M' && head[1] == 'Z') {
        unsigned char offset[4];
        unsigned char signature[6];
        if (ReadAt(fd, 60, offset, 4)) {
            // The little-endian offset at byte 60: bytes 80 00 00 00 give 0x80.
            const uint32_t at = offset[0] | offset[1] << 8 | offset[2] << 16 | uint32_t(offset[3]) << 24;
            // Six bytes: the 4-byte signature and the 2-byte machine field after it.
            if (ReadAt(fd, at, signature, sizeof(signature)) && std::memcmp(signature, "PE\0\0", 4) == 0) {
                info.format = ExecutableFormat::kPe;
                info.machine = Little16(signature + 4);
            }
        }
    }
    ::close(fd);
    return info;
}

std::string DescribeExecutable(const ExecutableInfo& info)
{
    char text[64];
    switch (info.format) {
    case ExecutableFormat::kUnreadable: return "an unreadable file";
    case ExecutableFormat::kOther: return "not an executable file";
    case ExecutableFormat::kPe:
        if (const char* name = PeMachineName(info.machine)) return std::string("a Windows (PE) library for ") + name;
        // The longest such text is well under the 64 bytes of text.
        std::snprintf(text, sizeof(text), "a Windows (PE) library for machine type 0x%04X", info.machine);
        return text;
    case ExecutableFormat::kElf:
        if (const char* name = ElfMachineName(info.machine))
            std::snprintf(text, sizeof(text), "an ELF library for %s (%d-bit)", name, info.elf64 ? 64 : 32);
        else
            std::snprintf(text, sizeof(text), "an ELF library for machine type %u (%d-bit)", info.machine,
                          info.elf64 ? 64 : 32);
        return text;
    }
    // Reached only for a format value outside the enumerators.
    return {};
}

bool IsNativeLibrary(const ExecutableInfo& info)
{
#if UINTPTR_MAX == 0xFFFFFFFFu
    // Pointer width picks the ELF class expected: 32-bit pointers want a 32-bit library.
    constexpr bool kElf64 = false;
#else
    constexpr bool kElf64 = true;
#endif
#if defined(__x86_64__)
    constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__i386__)
    constexpr uint16_t kMachine = EM_386;
#elif defined(__aarch64__)
    constexpr uint16_t kMachine = EM_AARCH64;
#else
    // Elsewhere only a file whose e_machine is EM_NONE can match; a little-endian file is required
    // on every build.
    constexpr uint16_t kMachine = EM_NONE;
#endif
    return info.format == ExecutableFormat::kElf && info.elf64 == kElf64 && info.elfLittle && info.elfLoadable &&
           info.machine == kMachine;
}

// A missing or unreadable file is kUnreadable, so the answer is false.
bool IsNativeLibraryFile(const char* path) { return IsNativeLibrary(ReadExecutableInfo(path)); }

} // namespace zuvst::platform
