/*
 * Initialises qztypes, then cvsynclib, and records only success: later calls return true at once,
 * while a failed attempt is repeated by the next call.
 */
#include "launcher/LauncherInit.h"

#include <atomic>

#include "CVSyncLib/CVSyncer.h"

extern "C" bool __QZ_INITIALIZATION_FUNCTION_qztypes__();

extern "C" bool __QZ_INITIALIZATION_FUNCTION_QuarnelAppLauncher__() {
    static std::atomic<bool> initialised{false};
    if (initialised.load()) {
        return true;
    }
    if (!__QZ_INITIALIZATION_FUNCTION_qztypes__()) {
        return false;
    }
    bool const done = __QZ_INITIALIZATION_FUNCTION_cvsynclib__();
    initialised.store(done);
    return done;
}
