// Initialisation of the account-proxy module: the messaging module first, then the user record's
// class, so that a reply naming "A_TUser" can be turned into a record. Called once on the main
// thread at program start; a failed call is repeated in full by the next one.
#ifndef AA_INIT_H
#define AA_INIT_H

extern "C" bool __QZ_INITIALIZATION_FUNCTION_aaserver_c__();

#endif
