// Interim: the exception classes do not exist yet, so these throw standard exceptions.
#include "qz_throwhelpers.h"

#include <new>
#include <stdexcept>
#include <string>

namespace qz_detail {

void ThrowIllegalCast(char const* from, char const* to, char const* file, unsigned line) {
    throw std::runtime_error(std::string("Illegal cast from \"") + from + "\" to \"" +
                             (to ? to : "") + "\" at " + file + ":" + std::to_string(line));
}

void ThrowOutOfMemory(char const*, unsigned) {
    throw std::bad_alloc();
}

}  // namespace qz_detail
