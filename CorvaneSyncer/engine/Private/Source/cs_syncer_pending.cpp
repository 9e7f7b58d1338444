// Operations of the engine's later stages. Until each is built, a call that reaches it fails
// loudly instead of reporting work it did not do; each stage removes its operations from here.
#include "cs_syncer.h"

#include <stdexcept>

namespace CorvaneSyncer {

namespace {
[[noreturn]] void NotBuilt(char const* operation) {
    throw std::logic_error(std::string("Syncer::") + operation + " is not built yet");
}
}  // namespace

boost::filesystem::path Syncer::syncFolder(ExtraBoostFilesystem::Uri const&, FileInfo const&,
                                           SyncDirection) const {
    NotBuilt("syncFolder");
}

std::vector<boost::filesystem::path> Syncer::GetDirectoryListing(boost::filesystem::path const&) {
    NotBuilt("GetDirectoryListing");
}
std::uintmax_t Syncer::GetRecursiveFileSize(boost::filesystem::path const&) {
    NotBuilt("GetRecursiveFileSize");
}

}  // namespace CorvaneSyncer
