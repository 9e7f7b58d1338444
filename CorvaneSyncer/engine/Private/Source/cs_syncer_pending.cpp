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

boost::filesystem::path Syncer::syncFile(ExtraBoostFilesystem::Uri const&, FileInfo const&,
                                         SyncDirection) const {
    NotBuilt("syncFile");
}
boost::filesystem::path Syncer::syncFolder(ExtraBoostFilesystem::Uri const&, FileInfo const&,
                                           SyncDirection) const {
    NotBuilt("syncFolder");
}

void Syncer::download(ExtraBoostFilesystem::Uri const&, boost::filesystem::path const&) const {
    NotBuilt("download");
}
std::uint64_t Syncer::upload(boost::filesystem::path const&, std::time_t,
                             ExtraBoostFilesystem::Uri const&) const {
    NotBuilt("upload");
}
void Syncer::updateModificationDate(ExtraBoostFilesystem::Uri const&, std::time_t) const {
    NotBuilt("updateModificationDate");
}
void Syncer::create_dc_dir(ExtraBoostFilesystem::Uri const&, std::time_t) const {
    NotBuilt("create_dc_dir");
}
void Syncer::Delete(ExtraBoostFilesystem::Uri const&) const {
    NotBuilt("Delete");
}
void Syncer::GetDirectoryListing(ExtraBoostFilesystem::Uri const&, std::vector<FileInfo>&) const {
    NotBuilt("GetDirectoryListing");
}

void Syncer::handleKeepBoth(boost::filesystem::path const&, ExtraBoostFilesystem::Uri const&,
                            FileInfo const&) const {
    NotBuilt("handleKeepBoth");
}
void Syncer::removeCachePath(boost::filesystem::path const&) const {
    NotBuilt("removeCachePath");
}
void Syncer::removeEmptyCacheFolders(boost::filesystem::path const&) const {
    NotBuilt("removeEmptyCacheFolders");
}
void Syncer::removeEmptyDataCenterFolders(boost::filesystem::path const&) const {
    NotBuilt("removeEmptyDataCenterFolders");
}

std::vector<boost::filesystem::path> Syncer::GetDirectoryListing(boost::filesystem::path const&) {
    NotBuilt("GetDirectoryListing");
}
std::uintmax_t Syncer::GetRecursiveFileSize(boost::filesystem::path const&) {
    NotBuilt("GetRecursiveFileSize");
}

bool Syncer::Delete(boost::filesystem::path const&) const {
    NotBuilt("Delete");
}
void Syncer::Rename(boost::filesystem::path const&, boost::filesystem::path const&) const {
    NotBuilt("Rename");
}
bool Syncer::DeleteURL(ExtraBoostFilesystem::Uri const&) const {
    NotBuilt("DeleteURL");
}

}  // namespace CorvaneSyncer
