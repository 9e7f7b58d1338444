// The user's remembered applications, "QuarnelAppLauncher.cfg" in the application-data folder:
//
//     {"applications":[{"applicationPath":"/usr/bin/gimp"},{"applicationPath":"..."}]}
//
// one JSON object written compactly (no blanks, no line breaks, no line end at the end; text
// outside ASCII as UTF-8), the entries in the order they were added (an edited entry moves to
// the end); an empty list is {"applications":null}.
//
// Several launches may each show the application dialog at once. A write therefore reads the
// file again just before it writes and applies only this list's own changes (entries added and
// removed since it was last read or written) to what the file holds then, so no dialog loses the
// other's changes. The file is written to a temporary file in the same folder and renamed over
// the old one: after a crash the file holds either the old list or the new one, whole.
//
// Reading and writing never fail towards the caller: problems are logged (module
// "QuarnelAppLauncher") and give an empty or shortened list, or leave the file as it was.
#ifndef LAUNCHER_APPLICATIONSLIST_H
#define LAUNCHER_APPLICATIONSLIST_H

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace Launcher {

class ApplicationsList {
  public:
    // The list file in ExtraBoostFilesystem::UserApplicationDataDirectory().
    static boost::filesystem::path DefaultFile();

    explicit ApplicationsList(boost::filesystem::path file);

    // The paths in file order; remembered as the state this list's changes are measured from.
    std::vector<std::string> Read();
    // Writes the file's current entries with the changes from `entries` against the last Read or
    // Write applied; returns what was written.
    std::vector<std::string> Write(std::vector<std::string> const& entries);

    // The entries of the file as it is, logging what goes wrong.
    static std::vector<std::string> ReadFile(boost::filesystem::path const& file);
    // The compact JSON text of the entries.
    static std::string ToJson(std::vector<std::string> const& entries);

  private:
    boost::filesystem::path const mFile;
    std::vector<std::string> mBase;
};

// `current` with the entries that `mine` dropped since `base` removed (one occurrence each) and
// those it added appended in its order.
std::vector<std::string> MergeApplications(std::vector<std::string> const& base,
                                           std::vector<std::string> const& mine,
                                           std::vector<std::string> const& current);

// The stem with its first letter upper-cased and a blank before every capital or digit that
// follows a lower-case letter: TextEdit.app gives "Text Edit", painter2024.app "Painter 2024".
std::string ApplicationDisplayName(boost::filesystem::path const& path);

}  // namespace Launcher

#endif
