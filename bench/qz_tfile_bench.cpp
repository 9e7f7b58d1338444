// Files and file information beside the C and C++ libraries they are built on: sequential
// writes and reads of 256 MiB in 64 KiB blocks against fwrite and fread, Copy against
// std::filesystem::copy_file, and the information listing of 10000 entries against a
// directory_iterator with one stat per entry.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qz_tclass.h"
#include "qz_tfile.h"
#include "qz_tfileinfo.h"

namespace fs = std::filesystem;

namespace {

// Pairs of benchmarks do the same file work once through the library and once through stdio,
// std::filesystem or stat. Their inputs are function-local statics under one scratch folder, built
// on first use, so a filtered run creates just what it needs. The large source file and the listed
// folder are requested before the timed loops, which keeps their creation out of the results. main
// initializes the class objects first, then runs the benchmarks, and the scratch folder goes away
// when statics are destroyed after main returns.
constexpr std::size_t kBlock = 64 * 1024;
// A whole multiple of kBlock, 4096 blocks, so the loops stepping by kBlock end exactly here.
constexpr std::size_t kTotal = 256u * 1024 * 1024;
constexpr int kEntries = 10000;

// One folder for the whole run, removed at exit.
class Scratch {
  public:
    // mkdtemp replaces the six X characters in place, which is why the pattern is a writable
    // string and mPath is set from it afterwards. Without a folder no benchmark can work, so
    // failure ends the process.
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "qzfilebench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        mPath = pattern;
    }
    // A copy would remove the same folder a second time, and possibly while the other object still
    // uses it.
    Scratch(Scratch const&) = delete;
    Scratch& operator=(Scratch const&) = delete;
    ~Scratch() {
        std::error_code ignored;
        // With the error_code overload a failed removal is dropped instead of thrown out of a
        // destructor.
        fs::remove_all(mPath, ignored);
    }
    // Returns a temporary string: a c_str() taken from it directly is valid just until the end of
    // that full expression.
    std::string operator/(char const* name) const { return (mPath / name).string(); }

  private:
    fs::path mPath;
};

// Built at the first call. The other fixtures call it while they are being built, so the folder
// exists before anything is put in it.
Scratch& Folder() {
    static Scratch folder;
    return folder;
}

std::vector<unsigned char> const& Block() {
    static std::vector<unsigned char> const block = [] {
        std::vector<unsigned char> bytes(kBlock);
        for (std::size_t i = 0; i < kBlock; ++i) {
            // The cast keeps the low eight bits: i = 9 gives 279, stored as 23. As 31 is odd, 256
            // neighbouring bytes take 256 different values before the pattern repeats.
            bytes[i] = static_cast<unsigned char>(i * 31);
        }
        return bytes;
    }();
    return block;
}

// The file both read benchmarks read, written once.
std::string const& SourceFile() {
    static std::string const path = [] {
        std::string p = Folder() / "source";
        std::FILE* out = std::fopen(p.c_str(), "wb");
        for (std::size_t done = 0; done < kTotal; done += kBlock) {
            std::fwrite(Block().data(), 1, kBlock, out);
        }
        std::fclose(out);
        return p;
    }();
    return path;
}

// Creates kEntries empty files, entry0 to entry9999, at the first call; later calls return the
// stored path.
std::string const& ListedFolder() {
    static std::string const path = [] {
        std::string p = Folder() / "many";
        fs::create_directory(p);
        for (int i = 0; i < kEntries; ++i) {
            std::FILE* f = std::fopen((p + "/entry" + std::to_string(i)).c_str(), "wb");
            std::fclose(f);
        }
        return p;
    }();
    return path;
}

void Bytes(benchmark::State& state) {
    // Multiplied in 64 bits: eight iterations of 256 MiB already reach 2^31, one more than a
    // 32-bit int holds.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kTotal));
}

void BM_QZFileWrite(benchmark::State& state) {
    QZ_TString const path((Folder() / "written").c_str());
    for (auto _ : state) {
        QZ_TFile file(path, QZ_FILE_WRITE);
        for (std::size_t done = 0; done < kTotal; done += kBlock) {
            file.Write(Block().data(), kBlock);
        }
        // Closing is part of the timed work, as fclose is in the stdio counterpart.
        file.Close();
    }
    Bytes(state);
}

void BM_StdioWrite(benchmark::State& state) {
    std::string const path = Folder() / "written";
    for (auto _ : state) {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        for (std::size_t done = 0; done < kTotal; done += kBlock) {
            std::fwrite(Block().data(), 1, kBlock, out);
        }
        std::fclose(out);
    }
    Bytes(state);
}

void BM_QZFileRead(benchmark::State& state) {
    QZ_TString const path(SourceFile().c_str());
    std::vector<unsigned char> buffer(kBlock);
    for (auto _ : state) {
        QZ_TFile file(path, QZ_FILE_READ);
        for (std::size_t done = 0; done < kTotal; done += kBlock) {
            file.Read(buffer.data(), kBlock);
        }
        // Makes the buffer count as used, so the compiler can't drop the work that fills it.
        benchmark::DoNotOptimize(buffer.data());
    }
    Bytes(state);
}

void BM_StdioRead(benchmark::State& state) {
    std::string const& path = SourceFile();
    std::vector<unsigned char> buffer(kBlock);
    for (auto _ : state) {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        for (std::size_t done = 0; done < kTotal; done += kBlock) {
            // fread may return less than a block at end of file or on an error; the run is then
            // marked as failed instead of reporting a rate for bytes that never arrived.
            if (std::fread(buffer.data(), 1, kBlock, in) != kBlock) {
                state.SkipWithError("short read");
            }
        }
        benchmark::DoNotOptimize(buffer.data());
        std::fclose(in);
    }
    Bytes(state);
}

void BM_QZFileCopy(benchmark::State& state) {
    QZ_TString const from(SourceFile().c_str());
    QZ_TString const to((Folder() / "copy").c_str());
    for (auto _ : state) {
        // A false result marks the run as failed, so no throughput is reported for a copy that did
        // not happen.
        if (!QZ_TFile::Copy(from, to, false)) {
            state.SkipWithError("copy failed");
        }
    }
    Bytes(state);
}

void BM_FilesystemCopy(benchmark::State& state) {
    fs::path const from(SourceFile());
    fs::path const to(Folder() / "copy");
    for (auto _ : state) {
        // The target is there from the second iteration on, and copy_file would throw for an
        // existing file without this option.
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }
    Bytes(state);
}

void BM_QZGetChildrenInfo(benchmark::State& state) {
    // The URL is made once, outside the loop, so the time covers the listing and not the
    // conversion of the path.
    QZ_TURL const url = QZ_TURL::LocalToURL(QZ_TString(ListedFolder().c_str()));
    for (auto _ : state) {
        QZ_TList const list = QZ_TFileInfo::GetChildrenInfo(url, true);
        benchmark::DoNotOptimize(list.Entries());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
}

void BM_DirectoryIteratorStat(benchmark::State& state) {
    std::string const& folder = ListedFolder();
    for (auto _ : state) {
        // A new vector per iteration, so its growth and release are timed, just as the library's
        // list is built and destroyed inside the loop.
        std::vector<struct stat> records;
        for (auto const& entry : fs::directory_iterator(folder)) {
            struct stat info {};
            ::stat(entry.path().c_str(), &info);
            records.push_back(info);
        }
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
}

}  // namespace

// One iteration moves 256 MiB, so the default minimum time would allow few of them; two seconds
// gives a steadier average.
BENCHMARK(BM_QZFileWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StdioWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_QZFileRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StdioRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_QZFileCopy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FilesystemCopy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_QZGetChildrenInfo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectoryIteratorStat)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The class objects are initialized before the benchmarks make use of URLs and file
    // information.
    for (QZ_TClass* c : {QZ_TURL::QZ_ClassObject(), QZ_TUserInfo::QZ_ClassObject(),
                         QZ_TFileInfo::QZ_ClassObject()}) {
        c->Initialize();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
