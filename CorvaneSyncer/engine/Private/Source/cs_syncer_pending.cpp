// Operations of the engine's later stages. Until each is built, a call that reaches it fails
// loudly instead of reporting work it did not do; each stage removes its operations from here.
#include "cs_syncer.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace CorvaneSyncer {

namespace {
[[noreturn]] void NotBuilt(char const* operation) {
    throw std::logic_error(std::string("Syncer::") + operation + " is not built yet");
}
}  // namespace

nlohmann::json Syncer::GetCacheMap() const {
    NotBuilt("GetCacheMap");
}
void Syncer::FetchContainers() const {
    NotBuilt("FetchContainers");
}
nlohmann::json Syncer::GetContainerListing() const {
    NotBuilt("GetContainerListing");
}
boost::filesystem::path Syncer::GetResourceRoot(std::string const&) const {
    NotBuilt("GetResourceRoot");
}
std::map<std::string, ExtraBoostFilesystem::Uri> Syncer::GetSyncLocations(
    boost::filesystem::path const&) const {
    NotBuilt("GetSyncLocations");
}
bool Syncer::Exists(ExtraBoostFilesystem::Uri const&) const {
    NotBuilt("Exists");
}

std::optional<bool> Syncer::isUpToDate(ExtraBoostFilesystem::Uri const&,
                                       std::optional<boost::posix_time::ptime> const&,
                                       std::optional<std::uint64_t>,
                                       std::optional<std::string> const&) const {
    NotBuilt("isUpToDate");
}
bool Syncer::IsCalibrationResourceUpToDate(std::string const&) const {
    NotBuilt("IsCalibrationResourceUpToDate");
}

boost::filesystem::path Syncer::syncResource(std::string const&, std::string const&,
                                             SyncDirection) const {
    NotBuilt("syncResource");
}
boost::filesystem::path Syncer::syncCalibrationResource(std::string const&, std::string const&,
                                                        SyncDirection, std::string const&) const {
    NotBuilt("syncCalibrationResource");
}

}  // namespace CorvaneSyncer
