/*
 * Keeps the list of remembered application paths in a JSON file that several dialogs may change in
 * turn. Read notes what the file held as the base; Write compares the caller's entries with that
 * base, applies the difference to the file's present content and replaces the file through a
 * temporary one. The base moves on only after a successful write, so Read should come before the
 * first Write. Failures end in a log line and not in an exception from the parser or the
 * serializer.
 */
#include "launcher/ApplicationsList.h"

#include "logging/Logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <nlohmann/json.hpp>

#include "ExtraBoostFilesystem/Locations.h"

namespace Launcher {
namespace {

const char* const MODULE = "QuarnelAppLauncher";

using json = nlohmann::json;
namespace fs = boost::filesystem;

// Writes the whole text to a new file and makes it durable before the rename.
bool WriteDurably(fs::path const& target, std::string const& text) {
    // It lies in the target's own folder because a rename cannot cross file systems; the process
    // id keeps two processes from writing to the same temporary file.
    fs::path const temporary =
        target.parent_path() / (target.filename().string() + ".tmp" + std::to_string(::getpid()));
    // O_TRUNC clears what an earlier process with the same id may have left; O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t const wrote = ::write(fd, text.data() + done, text.size() - done);
        // A write may take only part of the text, so the loop goes on from there; an early end
        // leaves done below the size, which counts as failure below.
        if (wrote <= 0) {
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    bool const complete = done == text.size() && ::fsync(fd) == 0;
    // Kept apart from the condition below so that the descriptor is closed even when writing
    // failed.
    bool const closed = ::close(fd) == 0;
    if (!complete || !closed || std::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

fs::path ApplicationsList::DefaultFile() {
    return ExtraBoostFilesystem::UserApplicationDataDirectory() / "QuarnelAppLauncher.cfg";
}

ApplicationsList::ApplicationsList(fs::path file) : mFile(std::move(file)) {}

std::vector<std::string> ApplicationsList::Read() {
    mBase = ReadFile(mFile);
    return mBase;
}

std::vector<std::string> ApplicationsList::Write(std::vector<std::string> const& entries) {
    fs::path const folder = mFile.parent_path();
    boost::system::error_code ec;
    // A failure here is only logged; opening the temporary file then fails as well and ends the
    // write.
    fs::create_directories(folder, ec);
    if (ec) {
        LOG_LINE(1, "QuarnelAppLauncher: Error creating a folder to store the config in: "
                        << folder.string());
    }
    // With no file yet, the base stands in for its content, so the merge yields the caller's
    // entries; an empty list here would lose those that did not change.
    std::vector<std::string> const merged =
        MergeApplications(mBase, entries, fs::exists(mFile, ec) ? ReadFile(mFile) : mBase);
    std::string text;
    // The serializer throws on text that is not UTF-8, which a path may well be. The file then
    // stays untouched, though the merged list is still returned.
    try {
        text = ToJson(merged);
    } catch (std::exception const&) {
        LOG_LINE(1, "QuarnelAppLauncher: Error writing the applications list to file: " << mFile);
        return merged;
    }
    if (!WriteDurably(mFile, text)) {
        LOG_LINE(1, "QuarnelAppLauncher: Could not write the applications list to file: " << mFile);
        return merged;
    }
    // After a failed write the old base stays, so the same changes are counted again by the next
    // Write.
    mBase = merged;
    return merged;
}

std::vector<std::string> ApplicationsList::ReadFile(fs::path const& file) {
    std::ifstream in(file.string(), std::ios::binary);
    if (!in) {
        LOG_LINE(1, "QuarnelAppLauncher: Could not read the applications list from file: " << file);
        return {};
    }
    // Declared outside the try block, so entries read before a malformed element survive the
    // exception.
    std::vector<std::string> entries;
    try {
        json const top = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
        if (!top.is_object() && !top.is_null()) {
            throw std::runtime_error("not an object");
        }
        // A missing key is treated like null: both give an empty list without a log line.
        json const list =
            top.is_object() && top.contains("applications") ? top["applications"] : json();
        std::vector<json> elements;
        if (list.is_array() || list.is_object()) {
            for (auto const& element : list) {
                elements.push_back(element);
            }
        } else if (!list.is_null()) {
            elements.push_back(list);
        }
        for (json const& element : elements) {
            // A malformed element (no object, no text path) ends the list there.
            entries.push_back(element.at("applicationPath").get<std::string>());
        }
    } catch (std::exception const&) {
        LOG_LINE(1, "QuarnelAppLauncher: Error reading the applications list from file: " << file);
    }
    return entries;
}

std::string ApplicationsList::ToJson(std::vector<std::string> const& entries) {
    // Starts as null, which the first push_back turns into an array; with no entries it is written
    // as null.
    json top = {{"applications", nullptr}};
    for (std::string const& path : entries) {
        top["applications"].push_back({{"applicationPath", path}});
    }
    return top.dump();
}

std::vector<std::string> MergeApplications(std::vector<std::string> const& base,
                                           std::vector<std::string> const& mine,
                                           std::vector<std::string> const& current) {
    // With base {a, b}, mine {a, c} and current {a, b, d}, "a" cancels out, "c" stays as added and
    // "b" is removed, giving {a, d, c}. Each match uses up one occurrence, so duplicates are
    // counted, and a mere change of order changes nothing.
    std::vector<std::string> added = mine;
    std::vector<std::string> removed;
    for (std::string const& entry : base) {
        auto const kept = std::find(added.begin(), added.end(), entry);
        if (kept == added.end()) {
            removed.push_back(entry);
        } else {
            added.erase(kept);
        }
    }
    std::vector<std::string> merged = current;
    for (std::string const& entry : removed) {
        auto const found = std::find(merged.begin(), merged.end(), entry);
        // Another dialog may have removed the entry already; then there is nothing left to do.
        if (found != merged.end()) {
            merged.erase(found);
        }
    }
    merged.insert(merged.end(), added.begin(), added.end());
    return merged;
}

std::string ApplicationDisplayName(fs::path const& path) {
    // The first letter is raised before the blanks go in: iTunes gives ITunes.
    std::string stem = path.stem().string();
    if (!stem.empty()) {
        // The cast matters because toupper is undefined for the negative values a plain char can
        // have.
        stem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(stem[0])));
    }
    std::string name;
    for (std::size_t i = 0; i < stem.size(); ++i) {
        auto const c = static_cast<unsigned char>(stem[i]);
        bool const follower = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Only a lower-case ASCII letter before the capital or digit brings a blank, so
        // "myPDFTool" becomes "My PDFTool".
        if (i > 0 && follower && stem[i - 1] >= 'a' && stem[i - 1] <= 'z') {
            name += ' ';
        }
        name += stem[i];
    }
    return name;
}

}  // namespace Launcher
