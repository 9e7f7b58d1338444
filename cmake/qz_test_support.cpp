// Linked into every test program: sanitizer defaults that tests rely on. Allocation tests ask
// for impossible sizes and expect the library's out-of-memory exception, not an abort.
extern "C" char const* __asan_default_options() {
    return "allocator_may_return_null=1:detect_leaks=1:abort_on_error=1";
}
extern "C" char const* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}
extern "C" char const* __tsan_default_options() {
    return "allocator_may_return_null=1:halt_on_error=1:second_deadlock_stack=1";
}
