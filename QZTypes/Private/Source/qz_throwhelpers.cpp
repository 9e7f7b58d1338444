// Throw sites of the object model and the allocator, which sit below the exception classes in
// the header order and so cannot use the throw macros themselves.
#include "qz_throwhelpers.h"

#include <new>

#include "qz_exceptions.h"
#include "qz_tstring.h"

namespace qz_detail {

void ThrowIllegalCast(char const* from, char const* to, char const* file, unsigned line) {
    QZ_EIllegalCast e(
        QZ_TString::Format("Illegal cast from \"%s\" to \"%s\"", from ? from : "", to ? to : ""));
    QZ_ThrowPrepared(e.__PREPARE_FOR_THROW__(line, file));
}

namespace {
// Set while this thread builds an out-of-memory exception. Building it allocates (message,
// stack entry, list node); should one of those allocations fail too, the plain standard
// exception is thrown instead of recursing until the stack is gone.
thread_local bool tBuildingOutOfMemory = false;

struct BuildingGuard {
    BuildingGuard() { tBuildingOutOfMemory = true; }
    ~BuildingGuard() { tBuildingOutOfMemory = false; }
    BuildingGuard(BuildingGuard const&) = delete;
    BuildingGuard& operator=(BuildingGuard const&) = delete;
};
}  // namespace

void ThrowOutOfMemory(char const* file, unsigned line) {
    if (tBuildingOutOfMemory) {
        throw std::bad_alloc();
    }
    // The guard lasts until the thrown copy exists: the copy allocates as well.
    BuildingGuard guard;
    QZ_EOutOfMemory e;
    QZ_ThrowPrepared(e.__PREPARE_FOR_THROW__(line, file));
}

}  // namespace qz_detail
