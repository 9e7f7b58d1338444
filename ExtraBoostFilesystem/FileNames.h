// Conversions between paths and UTF-8 texts (a path's native text is UTF-8 here, so they copy
// it unchanged), compatible file names and the search for a free file name in a folder.
#ifndef EXTRABOOSTFILESYSTEM_FILENAMES_H
#define EXTRABOOSTFILESYSTEM_FILENAMES_H

#include <string>

#include <boost/filesystem/path.hpp>

namespace ExtraBoostFilesystem {

// U+2026, put after a name cut to its first 100 code points.
inline constexpr char kEllipsisChar[] = "\xE2\x80\xA6";

std::string ToUTF8String(const boost::filesystem::path& path);
std::string ToGenericUTF8String(const boost::filesystem::path& path);
boost::filesystem::path FromUNC(const boost::filesystem::path& path);
boost::filesystem::path FromUTF8String(const std::string& text);

// folder / (compatible form of `name` + `extension`); the extension is appended unchanged.
// Throws utfcpp's error when the name is not valid UTF-8.
boost::filesystem::path CreatePathWithUTF8Name(const boost::filesystem::path& folder,
                                               const std::string& name,
                                               const std::string& extension);
// The first of «name.ext», «name (2).ext», «name (3).ext», ... that does not exist. Reserves
// nothing. Throws boost::filesystem::filesystem_error when the first kMaxUniqueNameTries names
// are all taken, and utfcpp's error for a name that is not valid UTF-8.
boost::filesystem::path CreateUniquePathWithUTF8Name(const boost::filesystem::path& folder,
                                                     const std::string& name,
                                                     const std::string& extension);
inline constexpr int kMaxUniqueNameTries = 10000;

namespace Private {

// "_" for an empty text; else at most 100 code points of the text, with the line breaks and tabs
// as blanks and the characters "*,./:;<=>?[\]| and the double quote as "_", then an ellipsis when
// code points were left over.
std::string CreateCompatibleFileName(const std::string& text);

}  // namespace Private

}  // namespace ExtraBoostFilesystem

#endif
