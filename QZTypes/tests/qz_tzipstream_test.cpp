/*
 * Tests a stream that compresses what is written to an inner stream and decompresses what is read
 * from it, using zlib and the gzip command as independent judges. Sample makes repeatable data,
 * Compress and Decompress pass it through memory streams, and TProbeStream sits in between to
 * count calls, shorten reads or fail writes. Reading ends with an exception, which DecompressAll
 * turns into a normal return. Assigning another stream rebinds the zip stream and starts both
 * directions anew. The later tests pin down buffer limits, damage reports and this rebinding.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tmemorystream.h"
#include "qz_tzipstream.h"

#include "qz_probe_stream_test_support.h"

namespace {

using qztest::Contents;
using qztest::Fill;
using qztest::TProbeStream;

// Text-like data with long and short repeats, and random bytes that do not compress.
std::string Sample(std::size_t size, unsigned seed) {
    // The standard fixes the output of mt19937, so the same size and seed give the same bytes in
    // each run. Tests rely on this when they call Sample again for the expected text.
    std::mt19937 random(seed);
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        if (random() % 3 == 0) {
            // The size is tested for each byte, and the 44-character sentence below is cut to what
            // is left, so the result has exactly the requested length.
            for (int i = 0; i < 64 && out.size() < size; ++i) {
                out.push_back(static_cast<char>(random()));
            }
        } else {
            out.append("the quick brown fox jumps over the lazy dog ", 0,
                       std::min<std::size_t>(44, size - out.size()));
        }
    }
    return out;
}

// zlib's own one-shot compression with the given window bits (31: gzip, 15: zlib wrapper).
std::string ZlibCompress(std::string const& plain, int windowBits) {
    // Zeroing the struct leaves the allocator fields null, which makes zlib use its default
    // allocation; they must be set before the init call.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst case for a single call, so one deflate with Z_FINISH must reach
    // Z_STREAM_END without a loop.
    std::string out(deflateBound(&z, plain.size()) + 64, '\0');
    // zlib declares next_in without const by default, although deflate only reads from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string ZlibInflate(std::string const& compressed) {
    z_stream z{};
    // 47 is 32 + 15: zlib detects a gzip or zlib header by itself and allows the largest window.
    // One helper can thus check both formats.
    EXPECT_EQ(inflateInit2(&z, 47), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char chunk[4096];
    int result = Z_OK;
    // Runs while inflate makes progress. Cut or damaged input ends the loop with an error code,
    // which the check for Z_STREAM_END then reports.
    while (result == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        result = inflate(&z, Z_NO_FLUSH);
        // avail_out counts the unused room, so 4096 minus it is what this round produced.
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    EXPECT_EQ(result, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the member";
    inflateEnd(&z);
    return out;
}

// Owns a new directory for the length of a scope and removes it with its contents at the end.
class TempDir {
  public:
    TempDir() {
        // A writable array is needed because mkdtemp replaces the XXXXXX in place. The path it
        // returns points into this local array and is copied into mPath.
        char name[] = "/tmp/qz_zip_XXXXXX";
        mPath = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + mPath + "'").c_str()); }
    std::string File(char const* name) const { return mPath + "/" + name; }

  private:
    std::string mPath;
};

void WriteFile(std::string const& path, std::string const& bytes) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a command reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The gzip command on a file of the temporary folder; its standard output.
std::string RunGzip(TempDir const& dir, char const* options, std::string const& input) {
    // Binary data goes through files because std::system carries only a command line. Both files
    // are overwritten on each call, so one directory serves several runs.
    WriteFile(dir.File("in"), input);
    std::string const command =
        std::string("gzip ") + options + " < '" + dir.File("in") + "' > '" + dir.File("out") + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadFile(dir.File("out"));
}

std::string Compress(std::string const& plain, std::uint32_t writeSize) {
    // Declared before zip so that it outlives it; the zip destructor may still write to its inner
    // stream.
    QZ_TMemoryStream memory;
    QZ_TZipStream zip(memory, 0, writeSize);
    zip.Write(plain.data(), static_cast<std::uint32_t>(plain.size()));
    EXPECT_TRUE(zip.Close());
    return Contents(memory);
}

std::string DecompressAll(QZ_TZipStream& zip) {
    std::string out;
    char chunk[1000];
    for (;;) {
        try {
            // Asks for at least 1 and at most 1000 bytes, so a short delivery is fine and the end
            // arrives as an exception, not as a count of 0. Other exceptions pass through to the
            // caller, which the damage tests depend on.
            std::uint32_t const n = zip.Read(chunk, 1, sizeof chunk);
            out.append(chunk, n);
        } catch (QZ_EStreamEndReached const& e) {
            EXPECT_EQ(e.QZ_Message(), QZ_TString("End of file"));
            return out;
        }
    }
}

std::string Decompress(std::string const& compressed, std::uint32_t readSize,
                       std::uint32_t maxPerRead = 0) {
    QZ_TMemoryStream memory;
    Fill(memory, compressed);
    TProbeStream probe(memory);
    probe.maxPerRead = maxPerRead;
    QZ_TZipStream zip(probe, readSize, 0);
    return DecompressAll(zip);
}

// ---------------------------------------------------------------------------------------------

struct RoundTripCase {
    char const* name;
    std::size_t size;
    // Used as the write buffer when compressing and as the read buffer when decompressing.
    std::uint32_t bufferSize;
};

// googletest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(RoundTripCase const& c, std::ostream* out) {
    *out << c.name;
}

class ZipRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// What we write, gzip and zlib read; what gzip and zlib write, we read.
TEST_P(ZipRoundTrip, AgreesWithGzipAndZlib) {
    RoundTripCase const& c = GetParam();
    // The size doubles as the seed, so each size has its own data that is the same in every run.
    std::string const plain = Sample(c.size, static_cast<unsigned>(c.size));
    std::string const ours = Compress(plain, c.bufferSize);
    // A gzip header takes at least 10 bytes and the trailer 8. Being an assertion, it also guards
    // the two index accesses below.
    ASSERT_GE(ours.size(), 18u);  // header and trailer at least
    EXPECT_EQ(static_cast<unsigned char>(ours[0]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>(ours[1]), 0x8B);
    TempDir dir;
    EXPECT_EQ(RunGzip(dir, "-dc", ours), plain);
    EXPECT_EQ(ZlibInflate(ours), plain);

    EXPECT_EQ(Decompress(ours, c.bufferSize), plain);
    EXPECT_EQ(Decompress(RunGzip(dir, "-c9", plain), c.bufferSize), plain);
    EXPECT_EQ(Decompress(ZlibCompress(plain, 15), c.bufferSize), plain);  // zlib wrapper
}

// A buffer size of 0 is raised to 512, so 512 bytes fill one buffer exactly and 513 need a second.
// With buffers of 513, 70001 bytes make 136 full ones and leave 233 over.
INSTANTIATE_TEST_SUITE_P(Sizes, ZipRoundTrip,
                         ::testing::Values(RoundTripCase{"ThreeBytes", 3, 0},
                                           RoundTripCase{"OneBuffer", 512, 0},
                                           RoundTripCase{"OneMore", 513, 0},
                                           RoundTripCase{"Large", 300000, 0},
                                           RoundTripCase{"LargeWideBuffers", 300000, 65536},
                                           RoundTripCase{"OddBuffers", 70001, 513}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(ZipStream, HighlyCompressibleDataEndsCleanlyWithSmallBuffers) {
    // The last input bytes expand to far more than one read buffer: the output still pending
    // inside the decompressor must come out before the inner stream's end counts.
    std::string const zeros(1 << 20, '\0');
    // Deflate shrinks zeros by about 1000 to 1, so this 1 MiB becomes roughly 1 KiB, only a few
    // reads of 512 bytes.
    EXPECT_EQ(Decompress(Compress(zeros, 0), 0), zeros);
    EXPECT_EQ(Decompress(ZlibCompress(zeros, 15), 0), zeros);
}

TEST(ZipStream, InnerStreamDeliveringOneBytePerReadStillDecompresses) {
    std::string const plain = Sample(20000, 7);
    // With one byte per read, the header and trailer also arrive in pieces and have to be put
    // together across refills.
    EXPECT_EQ(Decompress(Compress(plain, 0), 0, 1), plain);
    EXPECT_EQ(Decompress(ZlibCompress(plain, 15), 4096, 1), plain);
}

TEST(ZipStream, NothingWrittenWritesNothing) {
    QZ_TMemoryStream memory;
    {
        QZ_TZipStream zip(memory, 0, 0);
        // Without data these calls succeed and do not even produce an empty gzip member.
        EXPECT_TRUE(zip.Flush());
        EXPECT_TRUE(zip.Finish());
        EXPECT_TRUE(zip.Close());
        // A write of length 0 after Close neither throws nor starts a member. The block then ends,
        // so the size check below covers the destructor too.
        zip.Write("", 0);
    }
    EXPECT_EQ(memory.Size(), 0u);
}

TEST(ZipStream, FinishEndsTheMemberOnceAndLaterWritesFailUntilRebound) {
    QZ_TMemoryStream memory;
    QZ_TMemoryStream next;
    QZ_TZipStream zip(memory, 0, 0);
    zip.Write('a').Write('b').Write('c');
    EXPECT_TRUE(zip.Flush());
    std::uint32_t const flushed = memory.Size();  // no flush point: at most the header
    EXPECT_TRUE(zip.Finish());
    EXPECT_GT(memory.Size(), flushed);
    std::string const member = Contents(memory);
    EXPECT_EQ(ZlibInflate(member), "abc");
    // Ending a member that has already ended succeeds and adds nothing, as the unchanged contents
    // show.
    EXPECT_TRUE(zip.Finish());
    EXPECT_TRUE(zip.Close());
    EXPECT_EQ(Contents(memory), member);

    // The ended member is not silently followed by a second one: both forms of Write throw and
    // leave the output as it was.
    EXPECT_THROW(zip.Write('d'), QZ_EZipIOError);
    EXPECT_THROW(zip.Write("de", 2), QZ_EZipIOError);
    EXPECT_EQ(Contents(memory), member);

    zip = next;
    zip.Write("de", 2);
    EXPECT_TRUE(zip.Finish());
    EXPECT_EQ(ZlibInflate(Contents(next)), "de");
}

TEST(ZipStream, AFullWriteBufferIsCompressedOnlyWhenTheNextByteArrives) {
    QZ_TMemoryStream memory;
    TProbeStream probe(memory);
    QZ_TZipStream zip(probe, 0, 0);
    std::string const plain = Sample(2048, 3);
    // Trace of the 512-byte buffer: this write fills it and nothing moves. The 'x' pushes out 512
    // bytes and stays alone, and 511 more fill the buffer again. The 1025 bytes then push out that
    // buffer and two further ones, for 4 flushes in total, and leave one byte for Close.
    zip.Write(plain.data(), 512);
    EXPECT_EQ(probe.flushes, 0);
    zip.Write('x');
    EXPECT_EQ(probe.flushes, 1);
    zip.Write(plain.data(), 511);  // 512 again: no flush
    EXPECT_EQ(probe.flushes, 1);
    zip.Write(plain.data(), 1025);  // the full buffer, then two more; one byte stays
    EXPECT_EQ(probe.flushes, 4);
    EXPECT_TRUE(zip.Close());
    EXPECT_EQ(probe.closes, 1);
    EXPECT_EQ(ZlibInflate(Contents(memory)),
              plain.substr(0, 512) + "x" + plain.substr(0, 511) + plain.substr(0, 1025));
}

TEST(ZipStream, DestructorFinishesTheMember) {
    QZ_TMemoryStream memory;
    {
        QZ_TZipStream zip(memory, 0, 0);
        zip.Write("kept", 4);
    }
    EXPECT_EQ(ZlibInflate(Contents(memory)), "kept");
}

TEST(ZipStream, AFailedWriteOutBreaksTheMemberUntilRebound) {
    QZ_TMemoryStream memory;
    TProbeStream probe(memory);
    std::string const plain = Sample(200000, 11);
    {
        QZ_TZipStream zip(probe, 0, 0);
        probe.failWrites = true;
        // The input is far larger than the buffers, so the inner stream's error surfaces during
        // this call and passes through with its own type. Later calls fail with the zip stream's
        // error even though the inner stream works again.
        EXPECT_THROW(zip.Write(plain.data(), static_cast<std::uint32_t>(plain.size())),
                     QZ_EStreamIOError);
        probe.failWrites = false;
        // The compressor consumed bytes that never arrived: continuing would make a member
        // that looks whole and is not.
        EXPECT_THROW(zip.Write('x'), QZ_EZipIOError);
        EXPECT_THROW(zip.Flush(), QZ_EZipIOError);
        EXPECT_THROW(zip.Finish(), QZ_EZipIOError);

        QZ_TMemoryStream next;
        zip = next;
        zip.Write(plain.data(), static_cast<std::uint32_t>(plain.size()));
        EXPECT_TRUE(zip.Finish());
        EXPECT_EQ(ZlibInflate(Contents(next)), plain);
        // next is declared after zip and so is destroyed before it. Binding to memory again keeps
        // the zip destructor from using a stream that is gone.
        zip = memory;
    }  // no exception from the destructor either
}

// ---------------------------------------------------------------------------------------------

struct DamageCase {
    char const* name;
    // Damages a good gzip member of Sample(5000, 1).
    std::string (*damage)(std::string);
    char const* message;  // null: any
};

std::string FlipHeader(std::string s) {
    // A gzip member starts with 0x1F 0x8B, so one changed byte is enough to make the header
    // invalid.
    s[0] = 0x1E;
    return s;
}
std::string BadMethod(std::string s) {
    // The third header byte names the compression method; gzip defines 8 for deflate.
    s[2] = 7;
    return s;
}
std::string CutInHeader(std::string s) {
    return s.substr(0, 5);
}
std::string CutInBody(std::string s) {
    return s.substr(0, s.size() / 2);
}
std::string CutInTrailer(std::string s) {
    // Leaves 5 of the 8 trailer bytes, so the compressed data is whole but its checks are not.
    return s.substr(0, s.size() - 3);
}
std::string WrongChecksum(std::string s) {
    // The trailer holds a 4-byte CRC and then the 4-byte length, so 8 from the end is the first
    // CRC byte.
    s[s.size() - 8] ^= 0x55;
    return s;
}
std::string WrongLength(std::string s) {
    // The length is stored lowest byte first. Flipping the low bit of its last byte turns 5000
    // into 5000 + 16777216.
    s[s.size() - 1] ^= 0x01;
    return s;
}
std::string TrailingGarbage(std::string s) {
    return s + "garbage";
}
std::string SecondMember(std::string s) {
    // Two joined members are a valid gzip file, but this stream reads one member and reports
    // whatever follows it.
    return s + s;
}
std::string ZlibHeaderCheck(std::string) {
    std::string z = ZlibCompress("abc", 15);
    // The two zlib header bytes, read as one number, must be a multiple of 31. Changing that
    // number by 1 breaks the rule. The argument is ignored because this case needs the zlib
    // wrapper.
    z[1] ^= 0x01;
    return z;
}

void PrintTo(DamageCase const& c, std::ostream* out) {
    *out << c.name;
}

class ZipDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(ZipDamage, RaisesDataIntegrityError) {
    DamageCase const& c = GetParam();
    std::string const damaged = c.damage(Compress(Sample(5000, 1), 0));
    // The second pass uses an inner stream that delivers single bytes, so damage must also be
    // noticed when header and trailer are split across reads.
    for (std::uint32_t const perRead : {0u, 1u}) {
        SCOPED_TRACE(perRead);
        QZ_TMemoryStream memory;
        Fill(memory, damaged);
        TProbeStream probe(memory);
        probe.maxPerRead = perRead;
        QZ_TZipStream zip(probe, 0, 0);
        try {
            DecompressAll(zip);
            // Reached when DecompressAll returns normally, that is, when the stream reported an
            // ordinary end despite the damage.
            ADD_FAILURE() << "damage not noticed";
        } catch (QZ_EZipDataIntegrityError const& e) {
            if (c.message != nullptr) {
                EXPECT_EQ(e.QZ_Message(), QZ_TString(c.message));
            }
            EXPECT_EQ(e.QZ_ExceptionFile(), QZ_TString("QZTypes/Private/Source/qz_tzipstream"));
        }
        // The failure leaves nothing to deliver: the next read fails again.
        EXPECT_THROW(zip.Read(), QZ_EZipStreamException);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ZipDamage,
    ::testing::Values(
        DamageCase{"BadMagic", &FlipHeader, "incorrect header check"},
        DamageCase{"BadMethod", &BadMethod, "unknown compression method"},
        DamageCase{"CutInHeader", &CutInHeader, "unexpected end of compressed data"},
        DamageCase{"CutInBody", &CutInBody, "unexpected end of compressed data"},
        DamageCase{"CutInTrailer", &CutInTrailer, "unexpected end of compressed data"},
        DamageCase{"WrongChecksum", &WrongChecksum, "incorrect data check"},
        DamageCase{"WrongLength", &WrongLength, "incorrect length check"},
        DamageCase{"TrailingGarbage", &TrailingGarbage,
                   "data after the end of the compressed data"},
        DamageCase{"SecondMember", &SecondMember, "data after the end of the compressed data"},
        DamageCase{"ZlibHeaderCheck", &ZlibHeaderCheck, "incorrect header check"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(ZipStream, PresetDictionaryIsReportedAsSuch) {
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 6), Z_OK);
    // The dictionary has to be set before the first deflate call. The zlib header then records
    // that one is needed, which lets the reader tell this case from damage. 10 is the length of
    // the word.
    ASSERT_EQ(deflateSetDictionary(&z, reinterpret_cast<Bytef const*>("dictionary"), 10), Z_OK);
    std::string const plain = "dictionary words";
    std::string out(256, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    EXPECT_THROW(Decompress(out, 0), QZ_EZipNeedsPresetDictionary);
}

TEST(ZipStream, EndOfDataAndEmptyInnerStreamRaiseEndOfFile) {
    // An inner stream with no bytes at all counts as a plain end, not as a cut member. Both inputs
    // are read past the end twice, because the end must be reported again each time.
    for (std::string const& data : {std::string(), Compress("xy", 0)}) {
        QZ_TMemoryStream memory;
        Fill(memory, data);
        QZ_TZipStream zip(memory, 0, 0);
        if (!data.empty()) {
            unsigned char two[2];
            zip.Read(two, 2);
            EXPECT_EQ(two[1], 'y');
        }
        for (int i = 0; i < 2; ++i) {
            try {
                zip.Read();
                ADD_FAILURE() << "no end";
            } catch (QZ_EStreamEndReached const& e) {
                EXPECT_EQ(e.QZ_Message(), QZ_TString("End of file"));
            }
        }
    }
}

TEST(ZipStream, ExpansionIsBoundedByWhatTheReaderAsksFor) {
    // 64 MiB of zeros are some 64 KiB compressed; reading a little of them must read a little
    // of the compressed data, whatever the whole would expand to.
    QZ_TMemoryStream memory;
    {
        QZ_TZipStream zip(memory, 0, 65536);
        std::string const zeros(1 << 20, '\0');
        for (int i = 0; i < 64; ++i) {
            zip.Write(zeros.data(), static_cast<std::uint32_t>(zeros.size()));
        }
    }
    // Confirms that the zeros really shrank below 128 KiB; without that the limit on the read
    // position would say little.
    ASSERT_LT(memory.Size(), 1u << 17);
    memory.Seek(0);
    QZ_TZipStream zip(memory, 0, 0);
    std::vector<unsigned char> out(100000);
    zip.Read(out.data(), static_cast<std::uint32_t>(out.size()));
    EXPECT_EQ(out[99999], 0);
    // At about 1000 to 1, 100000 zeros need only some 100 compressed bytes. The limit of 2048
    // allows four read buffers of 512.
    EXPECT_LE(memory.Position(), 2048u);
}

TEST(ZipStream, RangedReadReturnsBufferedBytesReachingTheMinimumWithoutRefill) {
    QZ_TMemoryStream memory;
    Fill(memory, Compress(Sample(2000, 5), 0));
    TProbeStream probe(memory);
    QZ_TZipStream zip(probe, 0, 0);
    unsigned char first[482];
    zip.Read(first, sizeof first);  // of the first 512 decompressed bytes, 30 stay buffered
    int const reads = probe.reads;
    // The filler shows writes beyond the maximum: with at most 100 bytes allowed, out[100] must
    // keep 0xEE.
    std::vector<unsigned char> out(120, 0xEE);
    EXPECT_EQ(zip.Read(out.data(), 10, 100), 30u);
    EXPECT_EQ(probe.reads, reads);
    // Too few buffered for the minimum: refills, never past max.
    std::uint32_t const n = zip.Read(out.data(), 10, 100);
    EXPECT_GE(n, 10u);
    EXPECT_LE(n, 100u);
    EXPECT_EQ(out[100], 0xEE);
    // A minimum of 0 delivers nothing here and leaves out untouched, so the comparison below still
    // sees the previous read. That data starts at 512, after the 482 and 30 bytes already taken.
    EXPECT_EQ(zip.Read(out.data(), 0, 100), 0u);
    std::string const plain = Sample(2000, 5);
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), plain.substr(512, n));
}

TEST(ZipStream, SkipMovesOnlyInsideTheBufferedBytes) {
    std::string const plain = Sample(2000, 9);
    QZ_TMemoryStream memory;
    Fill(memory, Compress(plain, 0));
    TProbeStream probe(memory);
    QZ_TZipStream zip(probe, 0, 0);
    EXPECT_FALSE(zip.Skip(1));  // nothing buffered yet
    EXPECT_EQ(zip.Read(), static_cast<unsigned char>(plain[0]));
    int const reads = probe.reads;
    // One byte of 512 has been read, so 511 remain. Skipping 512 is refused without touching the
    // inner stream, while skipping 510 moves from offset 1 to 511, the last buffered byte.
    EXPECT_FALSE(zip.Skip(512));
    EXPECT_EQ(probe.reads, reads);
    EXPECT_TRUE(zip.Skip(510));
    EXPECT_EQ(zip.Read(), static_cast<unsigned char>(plain[511]));
    EXPECT_TRUE(zip.Skip(0));
}

TEST(ZipStream, UnboundAndUnsupportedOperations) {
    QZ_TMemoryStream memory;
    QZ_TZipStream zip;
    unsigned char byte = 0;
    EXPECT_FALSE(zip.Readable());
    EXPECT_FALSE(zip.Writable());
    EXPECT_FALSE(zip.Markable());
    EXPECT_FALSE(zip.Seekable());
    EXPECT_THROW(zip.Available(), QZ_EStreamIsNotBound);
    EXPECT_THROW(zip.Read(), QZ_EStreamIsNotBound);
    EXPECT_THROW(zip.Read(&byte, 1), QZ_EStreamIsNotBound);
    // The binding is checked before the count, so a minimum of 0 and Skip(0) throw as well.
    EXPECT_THROW(zip.Read(&byte, 0, 1), QZ_EStreamIsNotBound);
    EXPECT_THROW(zip.Skip(0), QZ_EStreamIsNotBound);
    EXPECT_THROW(zip.Write(byte), QZ_EStreamIsNotBound);
    EXPECT_THROW(zip.Write(&byte, 1), QZ_EStreamIsNotBound);
    EXPECT_THROW(zip.Flush(), QZ_EStreamIsNotBound);
    EXPECT_THROW(zip.Finish(), QZ_EStreamIsNotBound);
    EXPECT_THROW(zip.Close(), QZ_EStreamIsNotBound);

    zip = memory;
    EXPECT_TRUE(zip.Readable());
    EXPECT_TRUE(zip.Writable());
    // Seeking is refused even though the memory stream underneath can seek, because positions in
    // it do not match positions in the decompressed data.
    EXPECT_THROW(zip.Available(), QZ_EStreamIsNotSeekable);
    EXPECT_THROW(zip.Position(), QZ_EStreamIsNotSeekable);
    EXPECT_THROW(zip.Mark(1, 0), QZ_EStreamIsNotMarkable);
}

TEST(ZipStream, BufferSizesHaveAMinimum) {
    struct Sizes {
        std::uint32_t given, kept;
    };
    // Values below 512 are raised to it and larger ones are kept as given, without rounding: 513
    // stays 513.
    for (Sizes const s :
         {Sizes{0, 512}, Sizes{511, 512}, Sizes{512, 512}, Sizes{513, 513}, Sizes{4096, 4096}}) {
        QZ_TZipStream zip(s.given, s.given);
        EXPECT_EQ(zip.ReadBufferSize(), s.kept);
        EXPECT_EQ(zip.WriteBufferSize(), s.kept);
    }
    QZ_TZipStream byDefault;
    EXPECT_EQ(byDefault.ReadBufferSize(), 16384u);
    EXPECT_EQ(byDefault.WriteBufferSize(), 16384u);
}

TEST(ZipStream, RebindingMidMemberStartsBothDirectionsAfresh) {
    std::string const first = Sample(3000, 21);
    std::string const second = Sample(4000, 22);
    QZ_TMemoryStream replyA;
    QZ_TMemoryStream replyB;
    Fill(replyA, Compress(first, 0));
    Fill(replyB, Compress(second, 0));
    QZ_TMemoryStream out;
    QZ_TZipStream zip(replyA, 0, 0);
    unsigned char head[100];
    zip.Read(head, sizeof head);  // most of the member, its trailer among it, left unread

    // Written bytes pending on the old binding become a whole member there.
    zip = out;
    zip.Write("abc", 3);
    zip = replyB;
    EXPECT_EQ(ZlibInflate(Contents(out)), "abc");
    // Had input or decompressor state from replyA survived, this would fail or start with bytes of
    // first.
    EXPECT_EQ(DecompressAll(zip), second);

    // The earlier read used up part of replyA, so it is filled again to offer a whole member.
    Fill(replyA, Compress(first, 0));
    zip = replyA;
    EXPECT_EQ(DecompressAll(zip), first);
}

TEST(ZipStream, CopyTakesBuffersAndStartsItsStatesAfresh) {
    std::string const plain = Sample(1500, 31);
    QZ_TMemoryStream memory;
    Fill(memory, Compress(plain, 0));
    QZ_TZipStream zip(memory, 0, 0);
    zip.Read();
    QZ_TZipStream copy(zip);
    // The buffered decompressed bytes travel with the copy.
    unsigned char rest[511];
    // One of the 512 decompressed bytes was read before copying, so each object holds its own 511.
    // Both reads stop exactly there and need no refill from the shared inner stream.
    copy.Read(rest, sizeof rest);
    EXPECT_EQ(std::string(rest, rest + sizeof rest), plain.substr(1, 511));
    unsigned char again[511];
    zip.Read(again, sizeof again);
    EXPECT_EQ(std::string(again, again + sizeof again), plain.substr(1, 511));
    // Self-assignment must not lose the settings, such as the buffer size checked next.
    copy = copy;
    EXPECT_EQ(copy.ReadBufferSize(), 512u);
}

}  // namespace
