// A file copied with everything the file system keeps about it.
#ifndef QZ_FILECOPY_H
#define QZ_FILECOPY_H

#include <string>

namespace qz_jni {

// Copies the regular file source to target: contents, extended attributes (the POSIX access
// and default ACLs among them), owner and group, mode and access and modification times.
// Exclusive: fails with EEXIST when target exists. Otherwise an existing target is overwritten
// in place. Returns 0, or the errno of the step that failed; a target this call created is
// removed again on failure. A target that is the source itself fails with EINVAL before
// anything is written, as truncating it would lose the data.
//
// Attributes the target's file system cannot hold (ENOTSUP), attributes of the security and
// trusted namespaces and an owner that a non-privileged process may not give away (EPERM) are
// left out, as a copy by the same user would do by hand.
int CopyFileWithMetadata(std::string const& source, std::string const& target, bool exclusive);

}  // namespace qz_jni

#endif
