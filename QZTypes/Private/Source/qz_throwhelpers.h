// Throw sites of the object model and the allocator, which sit below the exception classes.
#ifndef QZ_THROWHELPERS_H
#define QZ_THROWHELPERS_H

namespace qz_detail {
[[noreturn]] void ThrowIllegalCast(char const* from, char const* to, char const* file,
                                   unsigned line);
[[noreturn]] void ThrowOutOfMemory(char const* file, unsigned line);
}  // namespace qz_detail

#endif
