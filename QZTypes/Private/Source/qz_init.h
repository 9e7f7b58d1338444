// The run of the library initialisation over a table of class objects, apart from the exported
// function so that tests can run it over tables of their own.
#ifndef QZ_INIT_H
#define QZ_INIT_H

#include <cstddef>

class QZ_TClass;

namespace qz_detail {

struct InitEntry {
    char const* name;
    // Creates (on first use) and returns the class object with its interfaces attached.
    QZ_TClass* (*classObject)();
};

// The library's table, in initialisation order.
InitEntry const* LibraryInitTable(std::size_t& count);

// Obtains and initialises each class object in order and stops at the first whose Initialize
// fails. Returns the last Initialize's result (true for an empty table).
bool RunInitTable(InitEntry const* table, std::size_t count);

// The once-only wrapper: true at once when `done` is set, otherwise runs the table and sets
// `done` only on full success.
bool InitializeOnce(bool& done, InitEntry const* table, std::size_t count);

}  // namespace qz_detail

// Exported with default visibility whatever the build hides, so that a loader finds it by name.
extern "C" __attribute__((visibility("default"))) bool __QZ_INITIALIZATION_FUNCTION_qztypes__();

#endif
