/*
 * Checks a stream that collects reads and writes in two buffers in front of another stream, which
 * is bound by reference and not owned. Because the stream below runs ahead on reading and lags
 * behind on writing, the tests compare its position, size and contents with the logical position
 * reported on top. Collected bytes move down when the write buffer overflows, on a flush, close,
 * rebinding or destruction, and before a read. A probe stream in between counts calls and can
 * limit reads, refuse seeking or fail writes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tblockstream.h"
#include "qz_tbufferedstream.h"
#include "qz_tdatablock.h"
#include "qz_tmemorystream.h"

#include "qz_probe_stream_test_support.h"

namespace {

using qztest::Contents;
using qztest::Fill;
using qztest::TProbeStream;

// The byte at position i is the digit i % 10, so a byte read back shows whether the position was
// right.
std::string Digits(std::size_t size) {
    std::string s;
    for (std::size_t i = 0; i < size; ++i) {
        s.push_back(static_cast<char>('0' + i % 10));
    }
    return s;
}

// Each size is raised to 256 on its own, so a small read buffer does not change the size of the
// write buffer.
TEST(BufferedStream, BufferSizesHaveAMinimum) {
    struct Sizes {
        std::uint32_t read, write, keptRead, keptWrite;
    };
    for (Sizes const s :
         {Sizes{100, 300, 256, 300}, Sizes{256, 257, 256, 257}, Sizes{0, 4096, 256, 4096}}) {
        QZ_TBufferedStream buffered(s.read, s.write);
        EXPECT_EQ(buffered.ReadBufferSize(), s.keptRead);
        EXPECT_EQ(buffered.WriteBufferSize(), s.keptWrite);
    }
    QZ_TBufferedStream byDefault;
    EXPECT_EQ(byDefault.ReadBufferSize(), 4096u);
    EXPECT_EQ(byDefault.WriteBufferSize(), 4096u);
}

TEST(BufferedStream, ReadsInBlocksAndCountsWhatIsLeft) {
    QZ_TMemoryStream memory;
    Fill(memory, "0123456789");
    QZ_TBufferedStream buffered(memory);
    EXPECT_EQ(buffered.Read(), '0');
    EXPECT_EQ(memory.Position(), 10u);  // one block took everything
    EXPECT_EQ(buffered.Available(), 9u);
    EXPECT_EQ(buffered.Position(), 1u);
    unsigned char out[50];
    EXPECT_EQ(buffered.Read(out, 0, 50), 0u);  // min 0: nothing, although bytes are buffered
    EXPECT_EQ(buffered.Read(out, 1, 50), 9u);
    EXPECT_EQ(out[8], '9');
    EXPECT_THROW(buffered.Read(), QZ_EStreamEndReached);
    EXPECT_THROW(buffered.Read(out, 1), QZ_EStreamEndReached);
}

// Three blocks of 256 bytes serve the first 700, leaving 68 in the buffer. The next read asks for
// at least 50, so those 68 are enough and no fourth block is fetched. The last 232 bytes cannot
// satisfy 300, but they are used up in the attempt.
TEST(BufferedStream, ExactReadsCrossBlocksAndConsumeOnFailure) {
    std::string const data = Digits(1000);
    QZ_TMemoryStream memory;
    Fill(memory, data);
    TProbeStream probe(memory);
    QZ_TBufferedStream buffered(probe, 256, 256);
    std::vector<unsigned char> out(700);
    buffered.Read(out.data(), 700);
    EXPECT_EQ(std::string(out.begin(), out.end()), data.substr(0, 700));
    EXPECT_EQ(probe.reads, 3);
    EXPECT_EQ(buffered.Position(), 700u);
    EXPECT_EQ(buffered.Read(out.data(), 50, 700), 68u);  // the rest of the third block
    EXPECT_THROW(buffered.Read(out.data(), 300), QZ_EStreamEndReached);
    EXPECT_THROW(buffered.Read(), QZ_EStreamEndReached);  // the 232 bytes on the way are gone
}

TEST(BufferedStream, FiveThousandSingleByteWritesThroughA4096ByteBuffer) {
    QZ_TMemoryStream memory;
    QZ_TBufferedStream buffered(memory);
    std::string const data = Digits(5000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        buffered.Write(static_cast<unsigned char>(data[i]));
        // The 4096th byte fills the buffer exactly and nothing moves yet; only a byte that finds
        // no room hands it on.
        if (i == 4095) {
            EXPECT_EQ(memory.Size(), 0u);
        }
        if (i == 4096) {
            EXPECT_EQ(memory.Size(), 4096u);  // the 4097th write handed the full buffer on
        }
    }
    // The last 904 bytes are still waiting in the buffer, so without the flush below they would be
    // absent from the memory stream.
    EXPECT_EQ(memory.Size(), 4096u);
    EXPECT_EQ(buffered.Position(), 5000u);
    EXPECT_TRUE(buffered.Flush());
    EXPECT_EQ(buffered.Position(), 5000u);
    EXPECT_EQ(Contents(memory), data);
}

TEST(BufferedStream, BlockWritesFillTheBufferThenHandItOn) {
    QZ_TMemoryStream memory;
    TProbeStream probe(memory);
    QZ_TBufferedStream buffered(probe, 256, 256);
    std::string const data = Digits(700);
    buffered.Write(data.data(), 256);
    EXPECT_EQ(probe.writes, 0);  // exactly full: kept
    buffered.Write(data.data() + 256, 444);
    // The 700 bytes split into 256, 256 and 188. Two full buffers go down, each followed by a
    // flush of the stream below, and the remaining 188 follow on Close.
    EXPECT_EQ(probe.writes, 2);
    EXPECT_EQ(probe.flushes, 2);
    EXPECT_TRUE(buffered.Close());
    EXPECT_EQ(probe.closes, 1);
    EXPECT_EQ(Contents(memory), data);
}

TEST(BufferedStream, PositionFollowsTheSideInUseForAStreamBoundMidway) {
    QZ_TMemoryStream memory;
    Fill(memory, Digits(100));
    memory.Seek(40);
    QZ_TBufferedStream buffered(memory);
    EXPECT_EQ(buffered.Position(), 40u);
    buffered.Write("abc", 3);
    EXPECT_EQ(buffered.Position(), 43u);
    buffered.Flush();
    // Seven characters are asked for but only five come back: writing to the memory stream cut off
    // what followed the new bytes.
    EXPECT_EQ(Contents(memory).substr(38, 7), "89abc");
    EXPECT_EQ(buffered.Position(), 43u);
    // Seek returns the position before the move.
    EXPECT_EQ(buffered.Seek(10), 43u);
    EXPECT_EQ(buffered.Read(), '0');
    EXPECT_EQ(buffered.Position(), 11u);
}

// The stream below already stands at 100 when the write comes, so it has to be set back to the
// logical position 5 first. Reading again then has to pass the two bytes down before it fetches
// from position 7.
TEST(BufferedStream, ChangingDirectionKeepsTheLogicalPosition) {
    // A block stream, whose writes overwrite in place and never shorten the data.
    std::string const digits = Digits(100);
    QZ_TDataBlock block;
    block.SetData(digits.data(), 100);
    QZ_TBlockStream device(block);
    QZ_TBufferedStream buffered(device);
    unsigned char five[5];
    buffered.Read(five, 5);   // 100 bytes read ahead
    buffered.Write("XY", 2);  // lands after the five bytes delivered, not after the read-ahead
    EXPECT_EQ(buffered.Position(), 7u);
    EXPECT_EQ(buffered.Read(), '7');  // the written bytes are handed on first
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(block.Data()), 9), "01234XY78");
    EXPECT_EQ(block.Size(), 100u);
}

TEST(BufferedStream, SeekDropsReadAheadAndRewindUsesMarks) {
    QZ_TMemoryStream memory;
    Fill(memory, Digits(300));
    QZ_TBufferedStream buffered(memory, 256, 256);
    unsigned char out[20];
    buffered.ClearMark(3);  // no table yet: nothing
    // Rewinding throws only while no mark was ever set; once the table exists, unknown and cleared
    // marks lead to position 0.
    EXPECT_THROW(buffered.Rewind(3), QZ_EIllegalStreamMark);
    buffered.Read(out, 20);
    buffered.Mark(1, 0);
    // The answer is the logical position 20, although the stream below has already delivered a
    // whole block.
    EXPECT_EQ(buffered.Seek(0), 20u);
    EXPECT_EQ(buffered.Read(), '0');
    buffered.Rewind(1);
    EXPECT_EQ(buffered.Position(), 20u);
    EXPECT_EQ(buffered.Read(), '0');  // byte 20
    buffered.Rewind(200);             // never marked: position 0
    EXPECT_EQ(buffered.Position(), 0u);
    buffered.ClearMark(1);
    buffered.Rewind(1);
    EXPECT_EQ(buffered.Position(), 0u);
}

TEST(BufferedStream, SkipAcrossTheBufferBoundary) {
    QZ_TMemoryStream memory;
    Fill(memory, Digits(300));
    TProbeStream probe(memory);
    // The limit makes the first block 24 bytes long, so the edge of the buffer falls at a known
    // place within reach of the skips.
    probe.maxPerRead = 24;
    QZ_TBufferedStream buffered(probe, 256, 256);
    unsigned char out[20];
    buffered.Read(out, 20);  // 24 read ahead, 4 left buffered
    std::uint32_t const before = buffered.Position();
    EXPECT_TRUE(buffered.Skip(3));
    EXPECT_EQ(probe.skips, 0);
    // The stream below stands at 24 and moves on by 6 to 30, which matches the logical position 20
    // + 3 + 7.
    EXPECT_TRUE(buffered.Skip(7));  // 1 buffered, 6 skipped below
    EXPECT_EQ(probe.skips, 1);
    EXPECT_EQ(memory.Position(), 30u);
    EXPECT_EQ(buffered.Position(), before + 10);
    EXPECT_EQ(buffered.Read(), '0');  // byte 30
    // A short skip moves nothing, the bytes read ahead included.
    EXPECT_FALSE(buffered.Skip(1000));
    EXPECT_EQ(buffered.Position(), 31u);
    EXPECT_EQ(buffered.Read(), '1');
}

// Marks are kept as positions to return to, so without seeking they are refused as well, each
// group with its own exception. Plain reading needs neither and still works.
TEST(BufferedStream, OverAStreamThatCannotSeek) {
    QZ_TMemoryStream memory;
    Fill(memory, "abc");
    TProbeStream probe(memory);
    probe.seekable = false;
    QZ_TBufferedStream buffered(probe);
    EXPECT_FALSE(buffered.Markable());
    EXPECT_FALSE(buffered.Seekable());
    EXPECT_TRUE(buffered.Readable());
    EXPECT_THROW(buffered.Mark(0, 0), QZ_EStreamIsNotMarkable);
    EXPECT_THROW(buffered.ClearMark(0), QZ_EStreamIsNotMarkable);
    EXPECT_THROW(buffered.Rewind(0), QZ_EStreamIsNotMarkable);
    EXPECT_THROW(buffered.Position(), QZ_EStreamIsNotSeekable);
    EXPECT_THROW(buffered.Seek(0), QZ_EStreamIsNotSeekable);
    EXPECT_EQ(buffered.Read(), 'a');
}

// Asking for a capability is allowed without a bound stream and answers false, so callers can test
// first; every operation throws instead.
TEST(BufferedStream, UnboundUseThrowsAndCapabilitiesAnswerFalse) {
    QZ_TBufferedStream buffered;
    unsigned char byte = 0;
    EXPECT_FALSE(buffered.Readable() || buffered.Writable() || buffered.Markable() ||
                 buffered.Seekable());
    EXPECT_THROW(buffered.Close(), QZ_EStreamIsNotBound);
    EXPECT_THROW(buffered.Flush(), QZ_EStreamIsNotBound);
    EXPECT_THROW(buffered.Available(), QZ_EStreamIsNotBound);
    EXPECT_THROW(buffered.Read(), QZ_EStreamIsNotBound);
    EXPECT_THROW(buffered.Read(&byte, 1), QZ_EStreamIsNotBound);
    EXPECT_THROW(buffered.Read(&byte, 0, 1), QZ_EStreamIsNotBound);
    EXPECT_THROW(buffered.Skip(1), QZ_EStreamIsNotBound);
    EXPECT_THROW(buffered.Write(byte), QZ_EStreamIsNotBound);
    EXPECT_THROW(buffered.Write(&byte, 1), QZ_EStreamIsNotBound);
    EXPECT_THROW(buffered.Mark(0, 0), QZ_EStreamIsNotBound);
    EXPECT_THROW(buffered.ClearMark(0), QZ_EStreamIsNotBound);
    EXPECT_THROW(buffered.Rewind(0), QZ_EStreamIsNotBound);
    EXPECT_THROW(buffered.Position(), QZ_EStreamIsNotBound);
    EXPECT_THROW(buffered.Seek(0), QZ_EStreamIsNotBound);
}

TEST(BufferedStream, DestructionAndRebindingHandCollectedBytesOn) {
    QZ_TMemoryStream first;
    QZ_TMemoryStream second;
    {
        QZ_TBufferedStream buffered(first);
        buffered.Write("kept", 4);
        // Rebinding has to hand the bytes to the old stream before it lets go of it, or they would
        // end up in the new one.
        buffered = second;
        EXPECT_EQ(Contents(first), "kept");
        buffered.Write("also", 4);
        EXPECT_EQ(second.Size(), 0u);
    }
    EXPECT_EQ(Contents(second), "also");
}

TEST(BufferedStream, AFailingFlushInTheDestructorIsNotThrown) {
    QZ_TMemoryStream memory;
    TProbeStream probe(memory);
    {
        QZ_TBufferedStream buffered(probe);
        buffered.Write("lost", 4);
        // The failure is switched on after the write, which succeeds because it only reaches the
        // buffer.
        probe.failWrites = true;
        // An exception that left the destructor would end the program, so an explicit Flush is the
        // only way to learn of the error.
        EXPECT_THROW(buffered.Flush(), QZ_EStreamIOError);  // the caller who cares is told
    }
    EXPECT_EQ(memory.Size(), 0u);
}

TEST(BufferedStream, CopySharesTheBoundStreamAndDuplicatesItsState) {
    QZ_TMemoryStream memory;
    Fill(memory, Digits(50));
    QZ_TBufferedStream buffered(memory);
    buffered.Read();
    buffered.Mark(9, 0);
    QZ_TBufferedStream copy(buffered);
    // Both streams deliver the same byte because each has its own copy of the read buffer and of
    // the position in it.
    EXPECT_EQ(copy.Read(), '1');  // from the copied read buffer
    EXPECT_EQ(buffered.Read(), '1');
    // The mark was set at position 1 before the copy was made, so it must have been copied along.
    copy.Rewind(9);
    EXPECT_EQ(copy.Read(), '1');
    copy = copy;
    EXPECT_EQ(copy.Position(), 2u);
}

}  // namespace
