/*
 * Holds access to one or two URLs for the life of an object: the constructors lower-case the keys
 * and request them in one call, and the destructor gives each back.
 */
#include "cs_synchronizer.h"

#include "cs_utils.h"

namespace CorvaneSyncer {

SyncLock::SyncLock(TextSynchronizer& synchronizer, std::string const& url)
    : synchronizer_(synchronizer), keys_{Utils::str_tolower(url)} {
    synchronizer_.acquire_access(keys_);
}

SyncLock::SyncLock(TextSynchronizer& synchronizer, std::string const& url,
                   std::string const& otherUrl)
    : synchronizer_(synchronizer), keys_{Utils::str_tolower(url)} {
    auto other = Utils::str_tolower(otherUrl);
    // Two URLs that differ only in case become one key, acquired and released once.
    if (other != keys_.front()) {
        keys_.push_back(std::move(other));
    }
    synchronizer_.acquire_access(keys_);
}

SyncLock::~SyncLock() {
    for (auto const& key : keys_) {
        synchronizer_.release_access(key);
    }
}

}  // namespace CorvaneSyncer
