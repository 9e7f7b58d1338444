// Fixtures shared by the tests of the file-system utilities and the log: a private temporary
// tree and environment variables set for one scope.
#ifndef EXTRABOOSTFILESYSTEM_TESTS_EBF_TEST_SUPPORT_H
#define EXTRABOOSTFILESYSTEM_TESTS_EBF_TEST_SUPPORT_H

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

namespace ebf_test {

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
class TempTree {
  public:
    TempTree() {
        std::string pattern = "/tmp/ebf_test_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
    }
    ~TempTree() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(root_, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const boost::filesystem::path& Root() const { return root_; }

    // Writes a file below the root, creating its folders; returns its path.
    boost::filesystem::path Write(const std::string& relative, const std::string& content) const {
        boost::filesystem::path const file = root_ / relative;
        boost::filesystem::create_directories(file.parent_path());
        std::ofstream(file.string(), std::ios::binary) << content;
        return file;
    }

    boost::filesystem::path Folder(const std::string& relative) const {
        boost::filesystem::path const folder = root_ / relative;
        boost::filesystem::create_directories(folder);
        return folder;
    }

  private:
    boost::filesystem::path root_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it at the end of the scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        Apply(value);
    }
    ~ScopedEnv() { Apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void Apply(const std::optional<std::string>& value) {
        if (value) {
            setenv(name_, value->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

    const char* name_;
    std::optional<std::string> old_;
};

inline std::string ReadFile(const boost::filesystem::path& file) {
    std::ifstream in(file.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ebf_test

#endif
