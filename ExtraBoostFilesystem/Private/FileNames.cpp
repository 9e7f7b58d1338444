/*
 * Turns free text into file names and joins them to folders. Both path makers send the name
 * through CreateCompatibleFileName and append the extension untouched; the unique one then asks
 * the disk about numbered variants until one is free. The conversions hand the path's text on as
 * it is.
 */
#include "ExtraBoostFilesystem/FileNames.h"

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <boost/filesystem/operations.hpp>
#include <utf8.h>

namespace fs = boost::filesystem;

namespace ExtraBoostFilesystem {

std::string ToUTF8String(const fs::path& path) {
    return path.string();
}

std::string ToGenericUTF8String(const fs::path& path) {
    return path.generic_string();
}

fs::path FromUNC(const fs::path& path) {
    return path;
}

fs::path FromUTF8String(const std::string& text) {
    return fs::path(text);
}

namespace Private {

std::string CreateCompatibleFileName(const std::string& text) {
    if (text.empty()) {
        return "_";
    }
    constexpr int kBudget = 100;
    constexpr std::string_view kReplaced = "\"*,./:;<=>?[\\]|";
    std::string result;
    auto it = text.begin();
    for (int used = 0; it != text.end(); ++used) {
        // Counts code points, not bytes. The loop condition is tested first, so a text of exactly
        // 100 ends without an ellipsis and one of 101 gets it.
        if (used == kBudget) {
            result += kEllipsisChar;
            break;
        }
        std::uint32_t const c = utf8::next(it, text.end());
        // Codes 9 to 13 run from tab to carriage return. The test for c < 0x80 in the next branch
        // keeps the cast from cutting U+012A down to 0x2A, the asterisk.
        if ((c >= 9 && c <= 13) || c == ' ') {
            result.push_back(' ');
        } else if (c < 0x80 && kReplaced.find(static_cast<char>(c)) != std::string_view::npos) {
            result.push_back('_');
        } else {
            utf8::append(c, std::back_inserter(result));
        }
    }
    return result;
}

}  // namespace Private

fs::path CreatePathWithUTF8Name(const fs::path& folder, const std::string& name,
                                const std::string& extension) {
    return folder / (Private::CreateCompatibleFileName(name) + extension);
}

fs::path CreateUniquePathWithUTF8Name(const fs::path& folder, const std::string& name,
                                      const std::string& extension) {
    std::string const compatible = Private::CreateCompatibleFileName(name);
    auto const isFree = [](const fs::path& candidate) {
        boost::system::error_code error;
        return !fs::exists(fs::status(candidate, error));
    };
    fs::path candidate = folder / (compatible + extension);
    if (isFree(candidate)) {
        return candidate;
    }
    // The plain name was the first try, so numbering from 2 to the limit makes 10000 names in all.
    // For «a.b» and «.txt» the first numbered one is «a_b (2).txt».
    for (int n = 2; n <= kMaxUniqueNameTries; ++n) {
        candidate = folder / (compatible + " (" + std::to_string(n) + ")" + extension);
        if (isFree(candidate)) {
            return candidate;
        }
    }
    // The candidate reported is the last one tried.
    throw fs::filesystem_error("No free file name", candidate,
                               boost::system::error_code(EEXIST, boost::system::system_category()));
}

}  // namespace ExtraBoostFilesystem
