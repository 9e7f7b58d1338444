/*
 * Exercises QZ_TFile on real files, pipes and temporary streams: open modes, copies, reopening and
 * closing, reads, writes and marks, positions up to the 32-bit limit, and the static operations by
 * name or URL. Most tests build on FileTest, which supplies a fresh folder and a path inside it.
 * Disk content is checked with ReadFile, which opens the file separately, so output must be
 * flushed or the file closed before such a check unless the class itself is expected to write it
 * out. Exceptions are examined through MessageText and DataText.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "qz_exceptions.h"
#include "qz_tempdir_test_support.h"
#include "qz_tfile.h"
#include "qz_turl.h"

using qztest::ReadFile;
using qztest::WriteFile;

namespace {

// Works only for exceptions whose data is text, here the name of a file; data that may be absent
// is compared with QZ_TAny::Illegal() instead.
std::string DataText(QZ_EException const& e) {
    return static_cast<char const*>(e.QZ_Data());
}

// Returning std::string makes comparisons go by content, where two char pointers would be compared
// by address.
std::string MessageText(QZ_EException const& e) {
    return e.QZ_Message().c_str();
}

bool DescriptorOpen(int fd) {
    // F_GETFD changes nothing and fails on a closed descriptor. The answer is meaningful only
    // while no later open has been given the same number.
    return ::fcntl(fd, F_GETFD) != -1;
}

class FileTest : public ::testing::Test {
  protected:
    // Must stay declared before path, which is initialised from it. Files local to a test body are
    // closed before the fixture, and with it the folder, is destroyed.
    qztest::TempDir dir;
    std::string const path = dir / "data.bin";
};

// ---------------------------------------------------------------------------------------------
// Open modes

struct ModeCase {
    // Used as the test's name suffix, so letters and digits only, and no two rows alike.
    char const* name;
    unsigned char mode;
    bool existing;  // the file holds "old" before the open
    bool opens;     // else QZ_ECouldNotOpenFile
    bool readable;
    bool writable;
    // This and after are not looked at in rows that do not open, because the test returns before
    // comparing content.
    char const* before;  // the content right after the open
    char const* after;   // the content after writing "new" at the start position
};

std::ostream& operator<<(std::ostream& out, ModeCase const& c) {
    return out << c.name;
}

// FileTest already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class FileModes : public FileTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FileModes, OpenAndWriteAsTheModeSays) {
    ModeCase const& c = GetParam();
    if (c.existing) {
        WriteFile(path, "old");
    }
    if (!c.opens) {
        // A try block rather than EXPECT_THROW, because the exception's data has to be inspected
        // as well.
        try {
            QZ_TFile file(QZ_TString(path.c_str()), c.mode);
            FAIL() << "opened";
        } catch (QZ_ECouldNotOpenFile const& e) {
            EXPECT_EQ(DataText(e), path);
        }
        // Holds in both directions: a missing file stays missing and an existing one is not
        // deleted.
        EXPECT_EQ(std::filesystem::exists(path), c.existing) << "nothing is created";
        return;
    }
    QZ_TFile file(QZ_TString(path.c_str()), c.mode);
    EXPECT_EQ(file.Readable(), c.readable);
    EXPECT_EQ(file.Writable(), c.writable);
    EXPECT_TRUE(file.Markable() && file.Seekable());
    // The mode is reported exactly as passed, including bits that opening ignores: the row with
    // 0x80 gets 0x80 back too.
    EXPECT_EQ(file.Mode(), c.mode);
    // Read before any write, so this shows what opening alone did: the write mode has already
    // turned "old" into an empty file.
    EXPECT_EQ(ReadFile(path), c.before);
    if (c.writable) {
        // Writing starts at 0 except when appending. In read-write mode "new" covers "old" byte
        // for byte, which leaves "new", while append mode leaves "oldnew".
        file.Write("new", 3);
        file.Flush();
    } else {
        EXPECT_THROW(file.Write("new", 3), QZ_EStreamIOError);
    }
    EXPECT_EQ(ReadFile(path), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileModes,
    ::testing::Values(
        ModeCase{"none0", 0, true, false, false, false, "", ""},
        ModeCase{"none5", 5, true, false, false, false, "", ""},
        ModeCase{"none6", 6, false, false, false, false, "", ""},
        ModeCase{"none7", 7, true, false, false, false, "", ""},
        ModeCase{"readMissing", QZ_FILE_READ, false, false, false, false, "", ""},
        ModeCase{"read", QZ_FILE_READ, true, true, true, false, "old", "old"},
        ModeCase{"readText", QZ_FILE_READ | QZ_FILE_TEXT, true, true, true, false, "old", "old"},
        ModeCase{"writeEmpties", QZ_FILE_WRITE, true, true, false, true, "", "new"},
        ModeCase{"writeCreates", QZ_FILE_WRITE, false, true, false, true, "", "new"},
        ModeCase{"readWriteKeeps", QZ_FILE_READWRITE, true, true, true, true, "old", "new"},
        ModeCase{"readWriteCreates", QZ_FILE_READWRITE, false, true, true, true, "", "new"},
        ModeCase{"appendKeeps", QZ_FILE_APPEND, true, true, true, true, "old", "oldnew"},
        ModeCase{"appendText", QZ_FILE_APPEND | QZ_FILE_TEXT, false, true, true, true, "", "new"},
        ModeCase{"highBitsIgnored", 0x80 | QZ_FILE_READWRITE, true, true, true, true, "old",
                 "new"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(FileTest, ReadWriteStartsAtTheStartOfAnExistingFile) {
    WriteFile(path, "abcdef");
    QZ_TFile file(QZ_TString(path.c_str()), QZ_FILE_READWRITE);
    EXPECT_EQ(file.Position(), 0u);
    EXPECT_EQ(file.Length(), 6u);
    EXPECT_EQ(file.Read(), 'a');
}

TEST_F(FileTest, ReadWriteReopenOfAWrappedStreamCreatesOrKeeps) {
    // The caller's stream is first bound to a different file, so content turning up under path
    // proves that Reopen moved the stream there.
    std::FILE* caller = std::fopen((dir / "other").c_str(), "wb");
    ASSERT_NE(caller, nullptr);
    {
        QZ_TFile file(caller, QZ_FILE_WRITE);
        // The path does not exist yet, so this reopen has to create it; the second one below finds
        // "xyz" and must not empty it.
        file.Reopen(QZ_TString(path.c_str()), QZ_FILE_READWRITE);
        EXPECT_EQ(file.Stream(), caller) << "the caller's stream object is reused";
        EXPECT_FALSE(file.OwnsFile());
        file.Write("xyz", 3);
        file.Flush();
        EXPECT_EQ(ReadFile(path), "xyz");
        file.Reopen(QZ_TString(path.c_str()), QZ_FILE_READWRITE);
        EXPECT_EQ(file.Read(), 'x') << "an existing file keeps its content";
    }
    // The inner block ends the wrapper first. It does not own the stream, so closing it falls to
    // the caller, exactly once.
    std::fclose(caller);
}

// ---------------------------------------------------------------------------------------------
// Copies, reopening, closing

TEST_F(FileTest, ACopyIsAnIndependentStreamWithTheSameMarks) {
    WriteFile(path, "abcdef");
    QZ_TFile file(QZ_TString(path.c_str()), QZ_FILE_READ);
    file.Read();
    file.Read();
    // Two bytes have been read, so mark 4 records position 2. The copy takes over that mark but
    // not the position: it starts at 0 and reaches 2 only through Rewind(4).
    file.Mark(4, 0);
    QZ_TFile copy(file);
    EXPECT_NE(copy.Stream(), file.Stream());
    EXPECT_TRUE(copy.OwnsFile());
    EXPECT_EQ(copy.Position(), 0u);
    EXPECT_EQ(copy.Read(), 'a');
    EXPECT_EQ(file.Read(), 'c');
    copy.Rewind(4);
    EXPECT_EQ(copy.Position(), 2u);
    copy.Close();
    EXPECT_EQ(file.Read(), 'd') << "closing the copy leaves the source open";
}

TEST_F(FileTest, CopyOfAStreamBeingWrittenKeepsWhatWasWritten) {
    QZ_TFile file(QZ_TString(path.c_str()), QZ_FILE_WRITE);
    file.Write("hello", 5);
    // Puts "hello" on disk before the copy is made, so that the check after it can tell whether
    // copying emptied the file.
    file.Flush();
    // Write mode empties an existing file on opening, so the copy must open its own stream in
    // another way and still be writable.
    QZ_TFile copy(file);
    EXPECT_EQ(ReadFile(path), "hello");
    EXPECT_TRUE(copy.Writable());
    // The source carries on at position 5, unaffected by the copy.
    file.Write(" world", 6);
    file.Close();
    EXPECT_EQ(ReadFile(path), "hello world");
}

TEST_F(FileTest, CopiesOfClosedAndWrappedStreams) {
    QZ_TFile closed;
    QZ_TFile const closedCopy(closed);
    EXPECT_EQ(closedCopy.Stream(), nullptr);

    std::FILE* caller = std::tmpfile();
    QZ_TFile wrapped(caller, QZ_FILE_READWRITE);
    // A wrapped stream brings no file name that the copy could open for itself. The braces matter:
    // with parentheses the statement would declare a new variable called wrapped.
    EXPECT_THROW(QZ_TFile{wrapped}, QZ_ECouldNotOpenFile);
    std::fclose(caller);
}

TEST_F(FileTest, FailedReopenClosesAndKeepsTheNewNameAndMode) {
    WriteFile(path, "abc");
    QZ_TFile file(QZ_TString(path.c_str()), QZ_FILE_READ);
    std::string const missing = dir / "missing";
    EXPECT_THROW(file.Reopen(QZ_TString(missing.c_str()), QZ_FILE_READ | QZ_FILE_TEXT),
                 QZ_ECouldNotOpenFile);
    // The old stream is given up even though the new file could not be opened, so after the
    // exception the object is closed, not back on the old file.
    EXPECT_EQ(file.Stream(), nullptr);
    EXPECT_FALSE(file.Readable());
    EXPECT_EQ(std::string(file.LocalName().c_str()), missing);
    EXPECT_EQ(file.Mode(), QZ_FILE_READ | QZ_FILE_TEXT);
    // Here the file exists and only the mode is unusable; an object that is already closed reports
    // this in the same way.
    EXPECT_THROW(file.Reopen(QZ_TString(path.c_str()), 6), QZ_ECouldNotOpenFile);
}

TEST_F(FileTest, ReopenAndAssignmentZeroOrCopyTheMarks) {
    WriteFile(path, "abcdef");
    QZ_TFile file(QZ_TString(path.c_str()), QZ_FILE_READ);
    file.Seek(3);
    // Mark 1 now holds 3. If assigning a path kept it, the Rewind below would land on 3 instead of
    // 0.
    file.Mark(1, 0);
    file = QZ_TString(path.c_str());
    file.Seek(5);
    file.Rewind(1);
    EXPECT_EQ(file.Position(), 0u) << "reopening sets every mark to 0, the table stays";

    QZ_TFile other(QZ_TString(path.c_str()), QZ_FILE_READ);
    other.Seek(4);
    other.Mark(2, 0);
    // Assigning another file, unlike assigning a path, takes over its marks: mark 2 arrives
    // holding 4.
    file = other;
    file.Rewind(2);
    EXPECT_EQ(file.Position(), 4u);
    EXPECT_EQ(file.Mode(), QZ_FILE_READ);
}

TEST_F(FileTest, ReopenOfAWrappedStreamReusesTheCallersObject) {
    WriteFile(path, "abc");
    std::FILE* caller = std::fopen((dir / "first").c_str(), "wb");
    ASSERT_NE(caller, nullptr);
    {
        QZ_TFile file(caller, QZ_FILE_WRITE);
        file.Reopen(QZ_TString(path.c_str()), QZ_FILE_READ);
        EXPECT_EQ(file.Stream(), caller);
        EXPECT_FALSE(file.OwnsFile());
        EXPECT_EQ(file.Read(), 'a');
    }
    // Wrapper and caller share one stream and one position: the wrapper consumed 'a', so the
    // caller continues with 'b'.
    EXPECT_EQ(std::fgetc(caller), 'b') << "the destructor leaves a caller's stream open";
    std::fclose(caller);
}

TEST_F(FileTest, CloseClosesOwnedAndWrappedStreams) {
    WriteFile(path, "abc");
    QZ_TFile file(QZ_TString(path.c_str()), QZ_FILE_READ);
    EXPECT_TRUE(file.Close());
    EXPECT_FALSE(file.Readable());
    EXPECT_FALSE(file.Markable());
    EXPECT_THROW(file.Read(), QZ_EStreamIsNotBound);
    // Closing an object that is already closed counts as success, so callers need not track
    // whether it is open.
    EXPECT_TRUE(file.Close()) << "a second close";

    // A descriptor number can still be queried after closing, whereas using a closed FILE pointer
    // is undefined; hence a pipe and DescriptorOpen.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* caller = ::fdopen(fds[0], "rb");
    { QZ_TFile wrapped(caller, QZ_FILE_READ); }
    EXPECT_TRUE(DescriptorOpen(fds[0])) << "destruction leaves the caller's stream open";
    {
        QZ_TFile wrapped(caller, QZ_FILE_READ);
        // An explicit Close ends even a stream the object does not own. The caller must not fclose
        // it afterwards, so only the write end is left to close below.
        EXPECT_TRUE(wrapped.Close());
    }
    EXPECT_FALSE(DescriptorOpen(fds[0])) << "Close closes it";
    ::close(fds[1]);
}

TEST_F(FileTest, EveryStreamOperationNeedsAnOpenStream) {
    QZ_TFile file;
    unsigned char buffer[4];
    EXPECT_FALSE(file.Readable() || file.Writable() || file.Markable() || file.Seekable());
    // Flush is the exception among the operations here: with no stream there is nothing to write
    // out, and that counts as success.
    EXPECT_TRUE(file.Flush());
    EXPECT_THROW(file.Trunc(), QZ_EStreamIsNotBound);
    EXPECT_THROW(file.Length(), QZ_EStreamIsNotBound);
    EXPECT_THROW(file.Available(), QZ_EStreamIsNotBound);
    EXPECT_THROW(file.Read(), QZ_EStreamIsNotBound);
    EXPECT_THROW(file.Read(buffer, 4), QZ_EStreamIsNotBound);
    // Even a request for zero bytes is refused; the check for a stream comes before the size is
    // considered.
    EXPECT_THROW(file.Read(buffer, 0, 0), QZ_EStreamIsNotBound);
    EXPECT_THROW(file.Skip(1), QZ_EStreamIsNotBound);
    EXPECT_THROW(file.Write('x'), QZ_EStreamIsNotBound);
    EXPECT_THROW(file.Write(buffer, 4), QZ_EStreamIsNotBound);
    EXPECT_THROW(file.Mark(0, 0), QZ_EStreamIsNotBound);
    EXPECT_THROW(file.ClearMark(0), QZ_EStreamIsNotBound);
    EXPECT_THROW(file.Rewind(0), QZ_EStreamIsNotBound);
    EXPECT_THROW(file.Position(), QZ_EStreamIsNotBound);
    EXPECT_THROW(file.Seek(0), QZ_EStreamIsNotBound);
    try {
        // Plants an unrelated error, which must not find its way into the message. With no file
        // there is no name to carry either, so the data stays illegal.
        errno = ENOENT;
        file.Read();
    } catch (QZ_EStreamIsNotBound const& e) {
        EXPECT_EQ(MessageText(e), "QZ_EStreamIsNotBound") << "no stale error text";
        EXPECT_TRUE(e.QZ_Data() == QZ_TAny::Illegal());
    }
}

// ---------------------------------------------------------------------------------------------
// Reading, writing, positions

TEST_F(FileTest, RangedReads) {
    WriteFile(path, "0123456789");
    QZ_TFile file(QZ_TString(path.c_str()), QZ_FILE_READ);
    unsigned char buffer[16];
    // An empty range succeeds without moving the position, on a stream that is open for reading.
    EXPECT_EQ(file.Read(buffer, 0, 0), 0u);
    EXPECT_EQ(file.Position(), 0u);
    file.Seek(3);
    // Seven bytes remain from position 3: fewer than the maximum of 10, but enough for the minimum
    // of 5, so all seven are returned.
    EXPECT_EQ(file.Read(buffer, 5, 10), 7u) << "short of max, at least min";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 7), "3456789");
    try {
        // At the end even a minimum of 0 throws. A caller that loops on such reads therefore stops
        // by the exception, not by a count of 0.
        file.Read(buffer, 0, 4);
        FAIL() << "read at the end";
    } catch (QZ_EStreamEndReached const& e) {
        EXPECT_EQ(MessageText(e), "End of file");
        EXPECT_EQ(DataText(e), path);
    }
    file.Seek(8);
    // The two-argument form is exact: three bytes are wanted from position 8, but only two are
    // left.
    EXPECT_THROW(file.Read(buffer, 3), QZ_EStreamEndReached);
}

TEST_F(FileTest, WrongDirectionGivesTheDefaultMessages) {
    WriteFile(path, "abc");
    QZ_TFile reader(QZ_TString(path.c_str()), QZ_FILE_READ);
    QZ_TFile writer(QZ_TString((dir / "out").c_str()), QZ_FILE_WRITE);
    unsigned char buffer[2];
    // std::function lets lambdas of different types share one array. They capture the streams and
    // the buffer by reference, so they must run while those are in scope.
    struct Case {
        char const* what;
        std::function<void()> call;
        char const* message;
    };
    Case const cases[] = {
        {"Write(byte)", [&] { reader.Write('x'); }, "File is not writable"},
        {"Write(block)", [&] { reader.Write("xy", 2); }, "File is not writable"},
        {"Read()", [&] { writer.Read(); }, "File is not readable"},
        {"Read(0,0)", [&] { writer.Read(buffer, 0, 0); }, "File is not readable"},
        {"Skip", [&] { writer.Skip(1); }, "File is not readable"},
        {"Available", [&] { writer.Available(); }, "File is not readable"},
    };
    for (Case const& c : cases) {
        try {
            c.call();
            // Not fatal, so the remaining rows still run.
            ADD_FAILURE() << c.what << " did not throw";
        } catch (QZ_EStreamIOError const& e) {
            EXPECT_EQ(MessageText(e), c.message) << c.what;
            // The rows involve two different files, so the data is only required to be present.
            EXPECT_FALSE(DataText(e).empty()) << c.what;
        }
    }
    EXPECT_EQ(ReadFile(path), "abc");
}

TEST_F(FileTest, SkipPastTheEndThenReadReportsTheEnd) {
    WriteFile(path, "abc");
    QZ_TFile file(QZ_TString(path.c_str()), QZ_FILE_READ);
    // Skipping moves the position without looking at the length, so going 10 bytes into a 3-byte
    // file succeeds.
    EXPECT_TRUE(file.Skip(10));
    EXPECT_EQ(file.Position(), 10u);
    // The subtraction would be 3 minus 10; the answer must be 0 and not a huge wrapped unsigned
    // number.
    EXPECT_EQ(file.Available(), 0u);
    EXPECT_THROW(file.Read(), QZ_EStreamEndReached);
}

TEST_F(FileTest, MarksHoldAbsolutePositions) {
    WriteFile(path, "0123456789");
    QZ_TFile file(QZ_TString(path.c_str()), QZ_FILE_READ);
    try {
        // The mark table comes into being with the first Mark. Until then both Rewind and
        // ClearMark refuse.
        file.Rewind(1);
        FAIL() << "rewind without a mark table";
    } catch (QZ_EIllegalStreamMark const& e) {
        EXPECT_EQ(MessageText(e), "Illegal mark");
    }
    EXPECT_THROW(file.ClearMark(1), QZ_EIllegalStreamMark);
    file.Seek(6);
    file.Mark(1, 1);
    // The position is 6 when this runs, which is also what mark 1 holds; moving to 2 lets the next
    // Rewind show a real jump.
    EXPECT_EQ(file.Seek(2), 6u) << "Seek answers the position before it";
    file.Rewind(1);
    EXPECT_EQ(file.Read(), '6');
    // Once the table exists, an unused number is no longer an error, in contrast to the first
    // Rewind of this test.
    file.Rewind(200);
    EXPECT_EQ(file.Position(), 0u) << "a mark never set holds 0";
    // A cleared mark stays usable and falls back to 0, so the Rewind from 9 lands at the start
    // instead of at 6.
    file.ClearMark(1);
    file.Seek(9);
    file.Rewind(1);
    EXPECT_EQ(file.Position(), 0u);
    file.Seek(4);
    file.Mark(1, 0);
    file.Close();
    file.Reopen(QZ_TString(path.c_str()), QZ_FILE_READ);
    file.Seek(7);
    file.Rewind(1);
    EXPECT_EQ(file.Position(), 0u) << "Close set the marks to 0";
}

TEST_F(FileTest, LengthCountsPendingOutputAndTruncCutsAtThePosition) {
    QZ_TFile file(QZ_TString(path.c_str()), QZ_FILE_READWRITE);
    file.Write("0123456789", 10);
    // The ten bytes may still sit in the stream's buffer, so the size on disk alone could come out
    // too small.
    EXPECT_EQ(file.Length(), 10u);
    EXPECT_EQ(file.Position(), 10u) << "Length leaves the position";
    file.Seek(4);
    // Cuts at position 4 and leaves the position there, so the 'x' written next becomes the fifth
    // byte.
    EXPECT_TRUE(file.Trunc());
    EXPECT_EQ(file.Length(), 4u);
    file.Write('x');
    file.Close();
    EXPECT_EQ(ReadFile(path), "0123x");
}

TEST_F(FileTest, ReadRightAfterAWriteSeesTheWrittenFile) {
    WriteFile(path, "xyzdef");
    QZ_TFile file(QZ_TString(path.c_str()), QZ_FILE_READWRITE);
    // Overwrites "xyz" and leaves the position at 3. C streams need a flush or a seek between
    // writing and reading; the class has to supply it, as the test calls neither.
    file.Write("abc", 3);
    EXPECT_EQ(file.Read(), 'd');
    EXPECT_EQ(qztest::ReadFile(path), "abcdef") << "the written bytes reached the file first";
    unsigned char rest[2];
    // Takes "ef" and so reaches the end at 6, which is where the '!' must land when the direction
    // changes back.
    EXPECT_EQ(file.Read(rest, 1, 2), 2u);
    file.Write('!');
    EXPECT_EQ(file.Available(), 0u);
    file.Close();
    EXPECT_EQ(qztest::ReadFile(path), "abcdef!");
}

TEST_F(FileTest, AvailableIsExactOnlyForReadableRegularFiles) {
    WriteFile(path, "abcdef");
    QZ_TFile reader(QZ_TString(path.c_str()), QZ_FILE_READ);
    reader.Read();
    EXPECT_EQ(reader.Available(), 5u);
    EXPECT_TRUE(reader.AvailableIsExact());
    QZ_TFile writer(QZ_TString((dir / "out").c_str()), QZ_FILE_WRITE);
    // A stream that cannot be read has no exact amount available, nor has an object without a
    // stream.
    EXPECT_FALSE(writer.AvailableIsExact());
    EXPECT_FALSE(QZ_TFile().AvailableIsExact());

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "xyz", 3), 3);
    std::FILE* stream = ::fdopen(fds[0], "rb");
    QZ_TFile pipe(stream, QZ_FILE_READ);
    EXPECT_FALSE(pipe.AvailableIsExact());
    // A pipe has no length to subtract from; a failure value of -1 cut to 32 bits would read as
    // almost 4 GiB.
    EXPECT_EQ(pipe.Available(), 0u) << "unknown, not 4 GiB";
    EXPECT_THROW(pipe.Position(), QZ_EStreamIOError)
        << "no position, rather than -1 cut to 32 bits";
    EXPECT_THROW(pipe.Length(), QZ_EStreamIOError);
    // The refused position and length queries must not disturb the stream: sequential reading
    // still begins with the first byte.
    EXPECT_EQ(pipe.Read(), 'x');
    // Also closes the read end beneath the stream, which leaves only the write end for the test.
    pipe.Close();
    ::close(fds[1]);
}

TEST_F(FileTest, PositionsAndLengthsBeyond32BitsAreRefused) {
    // 2^32 - 1, the largest value an unsigned 32-bit position or length can hold.
    constexpr off_t kLimit = 0xFFFFFFFF;
    {
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Extends the file without writing data, so file systems with sparse files need hardly any
        // disk space; where this fails, the test is skipped.
        if (::ftruncate(fd, kLimit) != 0) {
            ::close(fd);
            GTEST_SKIP() << "no sparse file of 4 GiB here";
        }
        ::close(fd);
    }
    QZ_TFile file(QZ_TString(path.c_str()), QZ_FILE_READWRITE);
    EXPECT_EQ(file.Length(), 0xFFFFFFFFu) << "the largest length that fits";
    file.Seek(0xFFFFFFFFu);
    EXPECT_EQ(file.Position(), 0xFFFFFFFFu);
    // Moves both length and position to 4294967296. Cut to 32 bits they would read as 0, which
    // looks like an empty file at its start.
    file.Write('x');
    EXPECT_THROW(file.Length(), QZ_EStreamIOError);
    try {
        file.Position();
        FAIL() << "a position of 4 GiB";
    } catch (QZ_EStreamIOError const& e) {
        // The overflow has to be reported as such, so that it can be told apart from a stream that
        // has no position at all.
        EXPECT_NE(MessageText(e).find(std::strerror(EOVERFLOW)), std::string::npos)
            << MessageText(e);
    }
    // A mark stores an absolute position, so one that does not fit is refused instead of being
    // stored shortened.
    EXPECT_THROW(file.Mark(0, 0), QZ_EStreamIOError);
    // Seek returns the position it leaves, so it can throw after the move has succeeded. A caller
    // must not conclude from the exception that the position is unchanged.
    EXPECT_THROW(file.Seek(5), QZ_EStreamIOError) << "the old position cannot be told";
    EXPECT_EQ(file.Position(), 5u) << "but the move is made";
    // The distance fits into 32 bits but the result does not: 5 + 4294967295 is 4294967300, so the
    // Available that follows throws.
    EXPECT_TRUE(file.Skip(0xFFFFFFFFu));
    EXPECT_THROW(file.Available(), QZ_EStreamIOError);
}

// ---------------------------------------------------------------------------------------------
// Operations by name

TEST_F(FileTest, CopyWithAndWithoutFailIfExists) {
    std::string const target = dir / "target";
    WriteFile(path, "source");
    WriteFile(target, "target");
    QZ_TString const from(path.c_str());
    QZ_TString const to(target.c_str());
    // With true as the last argument an existing target is a refusal, reported as false and not as
    // an exception, and its content stays.
    EXPECT_FALSE(QZ_TFile::Copy(from, to, true));
    EXPECT_EQ(ReadFile(target), "target");
    EXPECT_TRUE(QZ_TFile::Copy(from, to, false));
    EXPECT_EQ(ReadFile(target), "source");
    std::string const fresh = dir / "fresh";
    EXPECT_TRUE(QZ_TFile::Copy(from, QZ_TString(fresh.c_str()), true));
    EXPECT_EQ(ReadFile(fresh), "source");

    EXPECT_FALSE(QZ_TFile::Copy(QZ_TString((dir / "missing").c_str()), to, false));
    // Emptying the target before reading would destroy the source here, which is why its content
    // is checked afterwards.
    EXPECT_FALSE(QZ_TFile::Copy(from, from, false)) << "the same file";
    EXPECT_EQ(ReadFile(path), "source");
    // A source that is no regular file has to be refused before the target is touched; the target
    // still holds the earlier copy.
    EXPECT_FALSE(QZ_TFile::Copy(QZ_TString(dir.Path().c_str()), to, false)) << "a directory";
    EXPECT_EQ(ReadFile(target), "source");
}

TEST_F(FileTest, CopyRefusedByPermissions) {
    // The permission bits do not stop root, so the copy would succeed and the expectation would
    // not hold.
    if (qztest::RunningAsRoot()) {
        GTEST_SKIP() << "root reads files whatever their permission bits";
    }
    WriteFile(path, "secret");
    ::chmod(path.c_str(), 0);
    // The target does not exist, so the refusal can only come from the unreadable source.
    EXPECT_FALSE(QZ_TFile::Copy(QZ_TString(path.c_str()), QZ_TString((dir / "t").c_str()), true));
}

TEST_F(FileTest, RemoveAndRename) {
    std::string const sub = dir / "sub";
    std::filesystem::create_directory(sub);
    // Remove takes an empty directory as well as a file, but it does not descend: the full one
    // below must survive with its content.
    QZ_TFile::Remove(QZ_TString(sub.c_str()));
    EXPECT_FALSE(std::filesystem::exists(sub)) << "an empty directory";

    std::filesystem::create_directory(sub);
    WriteFile(sub + "/inner", "x");
    try {
        QZ_TFile::Remove(QZ_TString(sub.c_str()));
        FAIL() << "removed a full directory";
    } catch (QZ_ECouldNotRemoveFile const& e) {
        EXPECT_EQ(DataText(e), sub);
    }
    EXPECT_TRUE(std::filesystem::exists(sub + "/inner"));

    WriteFile(path, "moved");
    std::string const target = dir / "target";
    WriteFile(target, "replaced");
    // An existing target is replaced without notice; only Copy offers a way to refuse that.
    QZ_TFile::Rename(QZ_TString(path.c_str()), QZ_TString(target.c_str()));
    EXPECT_EQ(ReadFile(target), "moved");
    try {
        // The first rename has moved the source away, so the same call now fails. The exception
        // names the source, not the target, and its message holds the system's text for a missing
        // file.
        QZ_TFile::Rename(QZ_TString(path.c_str()), QZ_TString(target.c_str()));
        FAIL() << "renamed a missing file";
    } catch (QZ_ECouldNotRenameFile const& e) {
        EXPECT_EQ(DataText(e), path);
        EXPECT_NE(MessageText(e).find(std::strerror(ENOENT)), std::string::npos);
    }
    EXPECT_THROW(QZ_TFile::Remove(QZ_TString(path.c_str())), QZ_ECouldNotRemoveFile);
}

TEST_F(FileTest, URLForms) {
    WriteFile(path, "abc");
    QZ_TString const local(path.c_str());
    QZ_TURL const url = QZ_TURL::LocalToURL(local);
    ASSERT_EQ(std::string(url.Protocol().c_str()), "file");

    QZ_TFile byPath(local, QZ_FILE_READ);
    // An object opened by path derives its URL from that name, so it equals the one converted by
    // hand.
    EXPECT_TRUE(byPath.URL() == url) << "made from the local name";
    QZ_TFile byURL(url, QZ_FILE_READ);
    EXPECT_EQ(std::string(byURL.LocalName().c_str()), path);
    EXPECT_EQ(byURL.Read(), 'a');
    EXPECT_TRUE(byURL.URL() == url);
    // Reopens the file by its local name, which also puts the position back to 0 after the read
    // above.
    byURL = local;
    EXPECT_TRUE(byURL.URL() == url);
    std::FILE* caller = std::tmpfile();
    // A wrapped stream has no name to build a URL from, which shows as an empty protocol.
    EXPECT_EQ(QZ_TFile(caller, QZ_FILE_READ).URL().Protocol().Length(), 0u);
    std::fclose(caller);

    QZ_TURL const remote(QZ_TString("https://example.invalid/a/b"));
    EXPECT_THROW(QZ_TFile(remote, QZ_FILE_WRITE), QZ_ENotALocalURL);
    // The URL is rejected before the current stream is touched, unlike a reopen that fails on a
    // local path, which leaves the object closed. The next read still gets 'a'.
    EXPECT_THROW(byURL.Reopen(remote, QZ_FILE_READ), QZ_ENotALocalURL);
    EXPECT_EQ(byURL.Read(), 'a') << "nothing was reopened";

    QZ_TURL const copy = QZ_TURL::LocalToURL(QZ_TString((dir / "copy").c_str()));
    QZ_TURL const moved = QZ_TURL::LocalToURL(QZ_TString((dir / "moved").c_str()));
    // Passes URLs to the static operations and checks the outcome through local paths, so a wrong
    // conversion would show as a missing file.
    EXPECT_TRUE(QZ_TFile::Copy(url, copy, true));
    QZ_TFile::Rename(copy, moved);
    EXPECT_EQ(ReadFile(dir / "moved"), "abc");
    QZ_TFile::Remove(moved);
    EXPECT_FALSE(std::filesystem::exists(dir / "moved"));
}

TEST(FileClass, RegisteredAsAStream) {
    // Creation by class gives a base pointer that the test must delete. The object has default
    // values: read mode, and ownership set although no stream is open yet.
    QZ_TObject* const made = QZ_TFile::QZ_Create();
    QZ_TFile* const file = QZ_CastTo<QZ_TFile>(made);
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(made->ClassName(), "QZ_TFile");
    EXPECT_TRUE(made->HasInterface("QZ_IStream"));
    EXPECT_EQ(file->Mode(), QZ_FILE_READ);
    EXPECT_TRUE(file->OwnsFile());
    delete made;
}

}  // namespace
