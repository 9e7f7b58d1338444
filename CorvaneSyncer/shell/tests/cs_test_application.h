#pragma once
// The one Qt application of a shell test program, offscreen unless a display is given.

#include <cstdlib>

namespace CorvaneSyncer::testing {

// `name` must outlive the application (Qt keeps argv).
template <class Application>
Application* StartTestApplication(char const* name) {
    if (std::getenv("DISPLAY") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(name), nullptr};
    return new Application(argc, argv);
}

}  // namespace CorvaneSyncer::testing
