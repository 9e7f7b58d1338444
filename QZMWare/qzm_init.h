// Initialisation of the messaging module. Every class whose objects a peer may send must be
// registered before the first reply is read, or the reply's exception could not be re-created
// as itself; programs call this on their main thread at start, before other threads use the
// module.
#ifndef QZM_INIT_H
#define QZM_INIT_H

// Initialises the foundation library, then registers and initialises the module's classes in
// order. True once everything is ready; a failed call is repeated in full by the next one.
extern "C" bool __QZ_INITIALIZATION_FUNCTION_QZMWare__();

#endif
