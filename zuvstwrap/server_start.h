// What the host's launcher and the server agree on when one starts the other: the server's class identifier
// and the server's command line. Both sides include this; the launcher includes nothing of server/.
#ifndef ZUVST_SERVER_START_H
#define ZUVST_SERVER_START_H

#include <cstdint>
#include <string>
#include <vector>

#include "zuvst/types.h"

namespace zuvst {

// The server's class identifier: the base identifier with Data1 XOR the server's process id.
extern const CLSID CLSID_ZuVstServerBase;
CLSID ServerClassId(uint32_t pid);

// The launcher's side: the command line of a server, and its split into elements by the usual rules
// (blanks separate, double quotes group and are removed, backslashes escape quotes).
std::u16string BuildServerCommandLine(const std::u16string& serverPath, const std::u16string& eventName,
                                      const WCHAR* vendor, const WCHAR* product);
std::vector<std::u16string> SplitCommandLine(const std::u16string& line);

} // namespace zuvst

#endif
