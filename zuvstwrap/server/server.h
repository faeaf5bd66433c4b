// The server process: start-up, class-object registration, the root window and the message loop.
// ServerMain's thread becomes the apartment thread; the routines below run on it.
#ifndef ZUVST_SERVER_SERVER_H
#define ZUVST_SERVER_SERVER_H

#include <cstdint>

#include "zuvst/types.h"

namespace zuvst {

HRESULT RegisterServerClassObject(uint32_t threadId, const WCHAR* vendor, const WCHAR* product);
HRESULT RevokeServerClassObject();
// True while a root window is up, a lock is held or an effect lives (the lifetime rule). Any thread.
bool IsServerInUse();

// The whole process: returns its exit code (always 0).
int ServerMain(int argc, char** argv);

} // namespace zuvst

#endif
