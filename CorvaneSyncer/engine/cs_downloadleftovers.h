#pragma once
// Downloads killed part-way leave their temporary files in the mirror's TEMP folder, where
// nothing else ever looks. The agent clears them when it starts, once its port shows that no
// other agent of this user is running, and before anything can download.

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <string_view>

namespace CorvaneSyncer {

// True for a name that TemporaryDownloadPath makes: four groups of four lower-case hexadecimal
// digits and a decimal counter, all separated by "-".
bool IsTemporaryDownloadName(std::string_view name);

// Removes the regular files directly in `tempRoot` whose names are temporary download names and
// that belong to this process's user; a folder, a link, another user's file or one that a process
// holds open for writing stays, as does every file that cannot be removed. The number removed; a missing folder removes nothing.
std::size_t RemoveDownloadLeftovers(boost::filesystem::path const& tempRoot);

}  // namespace CorvaneSyncer
