// Unicode helpers shared by the sources of the library; not part of its interface.
#ifndef EXTRABOOSTFILESYSTEM_PRIVATE_UNICODE_H
#define EXTRABOOSTFILESYSTEM_PRIVATE_UNICODE_H

#include <string>

namespace ExtraBoostFilesystem::Private {

// The text in Unicode normalisation form C. A text that is not valid UTF-8 comes back unchanged:
// the bytes of a path are never replaced by guesses.
std::string ToNFC(const std::string& utf8);

}  // namespace ExtraBoostFilesystem::Private

#endif
