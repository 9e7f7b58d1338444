/*
 * Passes each operation on to a CVSyncerImpl, which builds the request and reads the reply, and
 * keeps the conversions between resource types, directions and their words. CVSyncerImpl calls
 * back into these static conversions when it fills in a query or reads a location. One table
 * serves both ways: writing a type indexes it by the enum value, and reading a type searches it
 * and turns the position back into the value.
 */
#include "CVSyncLib/CVSyncer.h"

#include <array>
#include <atomic>
#include <cctype>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "CVSyncerImpl.h"
#include "qzm_init.h"

extern "C" bool __QZ_INITIALIZATION_FUNCTION_qztypes__();

namespace {

// The order must match the enum values, as positions are cast to types and back: CMS is 3 and
// stands at index 3. A new type needs the same place in both.
constexpr std::array<std::string_view, 7> kTextForms = {"DGC",     "FONTS",  "MARKS",  "CMS",
                                                        "SCREENS", "CUSTOM", "KELDRAP"};

}  // namespace

CVSyncer::CVSyncer(QZ_TString const& publicHost, QZ_TString const& sessionId)
    : impl_(std::make_unique<CVSyncerImpl>(publicHost, sessionId)) {}

// Defined here, where CVSyncerImpl is a complete type, as unique_ptr needs in order to delete it.
CVSyncer::~CVSyncer() = default;

QZ_TString CVSyncer::sync(QZ_TURL const& url, bool progress) {
    return impl_->sync(url, progress);
}

bool CVSyncer::Delete(boost::urls::url const& uri) {
    return impl_->Delete(uri);
}

QZ_TDict CVSyncer::GetCacheMap() {
    return impl_->GetCacheMap();
}

QZ_TURL CVSyncer::GetCVUrl(QZ_TString const& path) {
    return impl_->GetCVUrl(path);
}

bool CVSyncer::IsResourceUpToDate(ResourceType type) {
    return impl_->IsResourceUpToDate(type);
}

std::string CVSyncer::SyncResourceEx(ResourceType type, std::string const& path,
                                     SyncDirection direction, std::string const& appName) {
    return impl_->SyncResourceEx(type, path, direction, appName);
}

std::string CVSyncer::SyncResource(ResourceType type, std::string const& path) {
    return impl_->SyncResource(type, path);
}

std::string CVSyncer::GetResourceRoot(ResourceType type) {
    return impl_->GetResourceRoot(type);
}

std::optional<bool> CVSyncer::IsUpToDate(boost::urls::url const& uri,
                                         std::optional<boost::posix_time::ptime> modified,
                                         std::optional<std::uint64_t> size,
                                         std::optional<std::string> md5Hash) {
    return impl_->IsUpToDate(uri, modified, size, std::move(md5Hash));
}

bool CVSyncer::Exists(boost::urls::url const& uri) {
    return impl_->Exists(uri);
}

std::optional<CVSyncer::Locations> CVSyncer::GetSyncLocations(boost::filesystem::path const& path) {
    return CVSyncerImpl::GetSyncLocations(path);
}

void CVSyncer::cancel() {
    impl_->cancel();
}

std::string_view CVSyncer::TextForm(ResourceType type) {
    // Compared as a signed int, so a value cast from -1 or 7 gives an empty view instead of a read
    // outside the table.
    auto const index = static_cast<int>(type);
    if (index < 0 || index >= static_cast<int>(kTextForms.size())) {
        return {};
    }
    return kTextForms[static_cast<std::size_t>(index)];
}

std::string CVSyncer::WireForm(ResourceType type) {
    std::string text(TextForm(type));
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

CVSyncer::SyncDirection CVSyncer::DefaultDirection(ResourceType type) {
    switch (type) {
        case DGC:
        case FONTS:
        case CMS:
        case SCREENS:
            return DOWNLOAD;
        // MARKS, CUSTOM and KELDRAP, and values outside the enum, go both ways.
        default:
            return BOTH;
    }
}

std::string_view CVSyncer::DirectionText(SyncDirection direction) {
    switch (direction) {
        case UPLOAD:
            return "UPLOAD";
        case DOWNLOAD:
            return "DOWNLOAD";
        default:
            return "BOTH";
    }
}

std::ostream& operator<<(std::ostream& out, CVSyncer::ResourceType type) {
    return out << CVSyncer::TextForm(type);
}

std::istream& operator>>(std::istream& in, CVSyncer::ResourceType& type) {
    std::string word;
    // When no word is left, the failed read has already set the stream's fail state, which is how
    // the caller notices.
    if (!(in >> word)) {
        return in;
    }
    for (std::size_t i = 0; i < kTextForms.size(); ++i) {
        // The match is case-sensitive: "CMS" is read as 3, while "cms" throws. Text in the agent's
        // lower-case form must be upper-cased first, as GetSyncLocations does.
        if (word == kTextForms[i]) {
            type = static_cast<CVSyncer::ResourceType>(i);
            return in;
        }
    }
    throw std::runtime_error("Invalid resource type : " + word);
}

extern "C" bool __QZ_INITIALIZATION_FUNCTION_cvsynclib__() {
    static std::atomic<bool> initialised{false};
    if (initialised.load()) {
        return true;
    }
    if (!__QZ_INITIALIZATION_FUNCTION_qztypes__()) {
        return false;
    }
    bool const done = __QZ_INITIALIZATION_FUNCTION_QZMWare__();
    // Only a full success is remembered; after a failure in either step the next call runs both
    // again.
    initialised.store(done);
    return done;
}
