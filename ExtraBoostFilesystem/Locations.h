// The program's identity (company, DNS-friendly company, application name) and the standard
// folders and files derived from it. Folders are Boost.Filesystem paths of UTF-8 text; an empty
// path means that the system has no such folder. Nothing here logs.
//
// The identity and the folder overrides are plain process-wide values: set them during start-up,
// before other threads ask for folders.
#ifndef EXTRABOOSTFILESYSTEM_LOCATIONS_H
#define EXTRABOOSTFILESYSTEM_LOCATIONS_H

#include <string>

#include <boost/filesystem/path.hpp>

namespace ExtraBoostFilesystem {

std::string CompanyName();
std::string DNSFriendlyCompanyName();
void SetCompanyName(const std::string& companyName, const std::string& dnsFriendlyCompanyName);

// The stored name; when none is stored, the name the program registered with the desktop layer,
// else the executable's file name, which is then stored.
std::string ApplicationName();
// An empty name makes the next ApplicationName() derive the name again.
void SetApplicationName(const std::string& name);

boost::filesystem::path UserDirectory();
boost::filesystem::path UserDocumentsDirectory();
boost::filesystem::path DesktopDirectory();
boost::filesystem::path UserApplicationDataDirectory();
boost::filesystem::path UserPreferencesDirectory();
boost::filesystem::path UserPreferencesFile();
boost::filesystem::path UserSharedDirectory();
// Creates the machine's shared folder when missing (not the company folder below it).
boost::filesystem::path ProgramDataDirectory();
boost::filesystem::path CommonProgramFilesDirectory();
boost::filesystem::path ProgramFilesDirectory();
// Throws std::bad_alloc when memory ran out, else std::runtime_error when the working directory
// cannot be read.
boost::filesystem::path CurrentDirectory();
boost::filesystem::path ApplicationDirectory();
boost::filesystem::path ApplicationBinariesDirectory();
boost::filesystem::path ApplicationResourcesDirectory();
// Creates the user's log folder when missing; the company folder below it is left to the log.
boost::filesystem::path ApplicationLogFile();
boost::filesystem::path TempDirectory();
// TempDirectory()/<Company>PIDs/<pid>, created when missing. The first call removes the folders
// of this user's processes that no longer run.
boost::filesystem::path ProcessSpecificTempDirectory();

// Takes effect only when the path exists.
void SetTempDirectory(const boost::filesystem::path& folder);
// Stored unchanged; an empty path restores the derived folder.
void SetApplicationResourcesDirectory(const boost::filesystem::path& folder);

}  // namespace ExtraBoostFilesystem

#endif
