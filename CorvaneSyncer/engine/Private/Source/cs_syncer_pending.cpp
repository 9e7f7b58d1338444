// The file and folder syncs come with the engine's next stage; until then a sync that reaches
// them fails loudly instead of reporting work it did not do.
#include "cs_syncer.h"

#include <stdexcept>

namespace CorvaneSyncer {

boost::filesystem::path Syncer::syncFile(ExtraBoostFilesystem::Uri const& url, FileInfo const&,
                                         SyncDirection) const {
    throw std::logic_error("Syncer::syncFile is not built yet: " + url.string());
}

boost::filesystem::path Syncer::syncFolder(ExtraBoostFilesystem::Uri const& url, FileInfo const&,
                                           SyncDirection) const {
    throw std::logic_error("Syncer::syncFolder is not built yet: " + url.string());
}

}  // namespace CorvaneSyncer
