// A loadable module for the dynamic-module tests: one initialisation function that succeeds and
// counts its calls, one that fails, and plain symbols. No initialisation function exists for any
// other module name.
extern "C" {

namespace {
int gGoodCalls = 0;
}  // namespace

__attribute__((visibility("default"))) bool __QZ_INITIALIZATION_FUNCTION_goodmodule__() {
    ++gGoodCalls;
    return true;
}

__attribute__((visibility("default"))) bool __QZ_INITIALIZATION_FUNCTION_badmodule__() {
    return false;
}

__attribute__((visibility("default"))) int qz_testmodule_good_calls() {
    return gGoodCalls;
}

__attribute__((visibility("default"))) int qz_testmodule_answer() {
    return 42;
}
}
