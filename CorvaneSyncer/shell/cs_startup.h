#pragma once
// The sync agent's start: the run mode from the command line, the normal start-up around the
// application object, and the sign-in test.

#include <boost/filesystem/path.hpp>

#include <string>

// Initialises the account proxy, the foundation and the messaging modules, once per process;
// true when all of them are.
extern "C" bool __QZ_INITIALIZATION_FUNCTION_CorvaneSyncer__();

namespace CorvaneSyncer {

struct RunMode {
    bool signInTest = false;  // "-Auth" anywhere
    // The text one character after "-Lang" of the last argument beginning "-Lang".
    std::string language;
};
// Every argument counts, the program path included.
RunMode ParseArguments(int argc, char const* const* argv);

struct CacheRootChoice {
    boost::filesystem::path root;
    // Only a fresh hidden root has the local interface lower-case the server hosts it is sent.
    bool lowerCaseHost = false;
};
// The setting "cacheroot", else the hidden ".CVSYNC" in the home folder, into which an old
// visible "CVSYNC" is renamed (when that fails, the visible folder stays in use).
CacheRootChoice ChooseCacheRoot();

// Writes a message of the GUI toolkit into the log (module "QtAuth"): warnings, criticals and
// fatals at level 1, infos at 20, debug and anything else at 10.
void LogQtMessage(int type, std::string const& text);

// The normal run: the log, the banner, the settings, the application object until its event
// loop has ended and its services are stopped. 0, or 1 when the start-up failed (the error is
// logged).
int Main();

// Signs in at the configured test server and prints the signed-in user's record (never the
// session) on standard output. Nothing of the normal start-up happens.
int TestLoginDialog(int argc, char** argv, std::string const& language);

}  // namespace CorvaneSyncer
