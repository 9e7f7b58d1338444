// CorvaneSyncer: the per-user sync agent. "-Auth" runs only the sign-in test; "-Lang=xx" gives
// that test its language. Otherwise the agent runs until SIGINT, SIGTERM or the local stop
// request; a start-up that fails ends it with status 1.
#include "cs_startup.h"

#include <iostream>

int main(int argc, char** argv) {
    __QZ_INITIALIZATION_FUNCTION_CorvaneSyncer__();
    CorvaneSyncer::RunMode const mode = CorvaneSyncer::ParseArguments(argc, argv);
    if (mode.signInTest)
        return CorvaneSyncer::TestLoginDialog(argc, argv, mode.language);
    std::cout << "STARTING" << std::endl;
    return CorvaneSyncer::Main();
}
