// Initialisation of the launcher's modules: the foundation library, then the sync agent's
// client library. A failed call is repeated in full by the next one.
#ifndef LAUNCHER_LAUNCHERINIT_H
#define LAUNCHER_LAUNCHERINIT_H

extern "C" bool __QZ_INITIALIZATION_FUNCTION_QuarnelAppLauncher__();

#endif
