/*
 * Initialises the module's dependencies and then the user class, stopping at the first failure.
 * The static flag is set from the last step's result, so after success further calls return at
 * once.
 */
#include "aa_init.h"

#include "aa_tuser.h"
#include "qz_tclass.h"
#include "qzm_init.h"

extern "C" bool __QZ_INITIALIZATION_FUNCTION_qztypes__();

extern "C" __attribute__((visibility("default"))) bool __QZ_INITIALIZATION_FUNCTION_aaserver_c__() {
    static bool isInitialized = false;
    if (isInitialized) {
        return true;
    }
    if (!__QZ_INITIALIZATION_FUNCTION_QZMWare__() || !__QZ_INITIALIZATION_FUNCTION_qztypes__()) {
        return false;
    }
    isInitialized = A_TUser::QZ_ClassObject()->Initialize();
    return isInitialized;
}
