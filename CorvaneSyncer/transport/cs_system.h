#pragma once
// The sync agent's settings store: a process-wide table of text keys and values, read once from
// the settings file and written back whole whenever a value is set. Safe to use from any thread.

#include <boost/filesystem/path.hpp>

#include <map>
#include <shared_mutex>
#include <string>

namespace CorvaneSyncer {

class System {
  public:
    System() = delete;

    // Remembers the path and adds the file's settings to the table (a missing file adds none).
    static void Configure(boost::filesystem::path const& path);
    // The stored value, or the default when the key is absent (a copy: the table may change).
    static std::string GetProperty(std::string const& key, std::string const& defaultValue);
    // Stores the value and saves the table.
    static void SetProperty(std::string const& key, std::string const& value);
    // Replaces the settings file with the table. A failure is logged and keeps the old file.
    static void Save();

    // Forgets the table and the path, as at program start; for tests.
    static void ResetForTesting();

  private:
    static void saveLocked();

    static std::map<std::string, std::string> sProperties;
    static boost::filesystem::path sPropertiesPath;
    static std::shared_mutex sMutex;
};

}  // namespace CorvaneSyncer
