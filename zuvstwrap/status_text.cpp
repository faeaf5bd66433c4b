// Statuses in words, one table for every host (the command line, the Python package): what a person reads
// beside the hexadecimal status.
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "zuvst/launcher.h"

namespace {

// One row of the table. The status is held unsigned, so comparing it ignores the HRESULT's sign.
struct StatusWords {
    uint32_t status;
    const char* words;
};

// The system's own codes, the platform's, and the system errors that loading and files give.
constexpr StatusWords kWords[] = {
    {0x00000000u, "done"},
    {0x00000001u, "nothing to do"},
    {0x0004E005u, "a shell plug-in: no sub-plug-in is chosen (give its unique ID)"},
    {0x8004E003u, "the probe worker could not be started"},
    {0x8004E00Bu, "the preset does not fit this plug-in (it belongs to another plug-in, or its layout is wrong)"},
    {0x8004E00Cu, "timed out: the probe was given up at its time limit"},
    {0x8004E017u, "the plug-in crashed inside a call (the fault was caught)"},
    {0x8004E01Bu, "the plug-in is not ready: a shell plug-in whose sub-plug-in is not chosen, or no plug-in loaded"},
    {0x80070057u, "not a VST 2 plug-in, or an argument was not valid"},
    {0x8007000Eu, "out of memory"},
    {0x8000FFFFu, "unexpected: the plug-in is not in the state the call needs (or a shell has no such sub-plug-in)"},
    {0x80004001u, "not implemented"},
    {0x80004002u, "the object does not have that interface"},
    {0x80004003u, "a required pointer was null"},
    {0x80004005u, "the operation failed"},
    {0x80040110u, "the class does not support aggregation"},
    {0x80040154u, "no server answered under its class identifier"},
    {0x80010108u, "the server process ended (the connection to it was lost)"},
    {0x8001011Fu, "timed out: the server did not answer within the time limit"},
    {0x8007007Eu, "the file was not found (or a library it needs is missing)"},
    {0x8007007Fu, "the library has no VST 2 entry point (neither main nor VSTPluginMain)"},
    {0x800700C1u, "not a VST 2 plug-in of this machine (not a loadable library of this architecture)"},
    {0x8007010Bu, "a folder, not a plug-in file"},
    {0x8007046Bu, "the server's library loader is held by a hung plug-in (possible deadlock)"},
    {0x80070002u, "the file was not found"},
    {0x80070003u, "the folder was not found"},
    {0x80070005u, "access denied"},
    {0x80070013u, "the medium is write-protected (read-only file system)"},
    {0x80070020u, "the file is in use by another process"},
    {0x80070026u, "the file ends too early"},
    {0x80070050u, "the file exists already"},
    {0x80070070u, "the disk is full"},
    {0x8007007Bu, "the file name is not valid"},
    {0x800700CEu, "the path is too long for the plug-in to hold whole"},
    {0x80030019u, "a seek went outside the file"},
};

} // namespace

// Returns the text's length without its terminator, whatever the capacity. A caller may pass a
// null text to learn the size, then call again with that length plus one. The text is written cut
// to capacity minus one characters, and it is always terminated when capacity is positive.
extern "C" int32_t DescribeStatus(HRESULT status, char* text, int32_t capacity)
{
    const char* words = nullptr;
    // Room enough for the longest fallback, "system error 65535".
    char fallback[96];
    for (const StatusWords& w : kWords)
        if (w.status == uint32_t(status)) words = w.words;
    if (!words) {
        // A system-error status that is not in the table shows its low 16 bits in decimal:
        // 0x80070490 gives "system error 1168".
        if ((uint32_t(status) & 0xFFFF0000u) == 0x80070000u)
            std::snprintf(fallback, sizeof(fallback), "system error %u", uint32_t(status) & 0xFFFFu);
        else
            std::snprintf(fallback, sizeof(fallback), SUCCEEDED(status) ? "success" : "an unknown failure");
        words = fallback;
    }
    const size_t length = std::strlen(words);
    if (text && capacity > 0) {
        // With capacity 1 only the terminator is stored. With capacity 10 and a 30-character text,
        // nine characters are copied.
        const size_t n = std::min(length, size_t(capacity) - 1);
        std::memcpy(text, words, n);
        text[n] = 0;
    }
    return int32_t(length);
}
