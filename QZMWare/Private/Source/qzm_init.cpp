/*
 * Initializes this module's classes once, after the qztypes module that they build on, and
 * remembers success.
 */
#include "qzm_init.h"

#include "qz_tclass.h"
#include "qzm_exceptions.h"
#include "qzm_tclient.h"
#include "qzm_tserver.h"

extern "C" bool __QZ_INITIALIZATION_FUNCTION_qztypes__();

namespace {

using ClassObjectFunction = QZ_TClass* (*)();

// Each entry brings its own trailing comma, so the next table element follows the catalogue
// directly; P goes unused.
#define QZM_INIT_ENTRY(C, P) &C::QZ_ClassObject,

// Parents come before their children, so each Initialize finds its superclass ready.
ClassObjectFunction const kModuleClasses[] = {
    QZM_EXCEPTION_CATALOGUE(QZM_INIT_ENTRY) & QZM_TClient::QZ_ClassObject,
    &QZM_TServer::QZ_ClassObject,
};

#undef QZM_INIT_ENTRY

}  // namespace

extern "C" __attribute__((visibility("default"))) bool __QZ_INITIALIZATION_FUNCTION_QZMWare__() {
    static bool isInitialized = false;
    if (isInitialized) {
        return true;
    }
    if (!__QZ_INITIALIZATION_FUNCTION_qztypes__()) {
        return false;
    }
    bool ok = true;
    for (ClassObjectFunction classObject : kModuleClasses) {
        ok = classObject()->Initialize();
        if (!ok) {
            break;
        }
    }
    // Only success is remembered; after a failure the next call starts over from the first class.
    isInitialized = ok;
    return ok;
}
