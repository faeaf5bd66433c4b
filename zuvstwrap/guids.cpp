// The identifiers the public header exports, defined from the marshalling library's one list. Constant
// initialisation: they hold their values before any code of a host runs, static initialisers included.
#include "zuvst/launcher.h"
#include "zuvstps/identifiers.h"

extern "C" {
#define ZUVST_EXPORTED_IID(I, ...) constinit const IID IID_##I = zuvst::ps::IidOf<I>();
ZUPS_IDENTIFIERS(ZUVST_EXPORTED_IID)
#undef ZUVST_EXPORTED_IID
}
