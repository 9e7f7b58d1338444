// A fresh folder under the system's temporary folder for one test, removed with everything in
// it afterwards, and small helpers to lay files into it.
#ifndef QZ_TEMPDIR_TEST_SUPPORT_H
#define QZ_TEMPDIR_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qztest {

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qzfiles.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        mPath = pattern;
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }

    std::filesystem::path const& Path() const { return mPath; }
    // The path of name inside the folder, as text.
    std::string operator/(std::string const& name) const { return (mPath / name).string(); }

  private:
    std::filesystem::path mPath;
};

inline void WriteFile(std::string const& path, std::string const& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool RunningAsRoot() {
    return ::geteuid() == 0;
}

}  // namespace qztest

#endif
