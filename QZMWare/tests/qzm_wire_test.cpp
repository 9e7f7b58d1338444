// The messaging protocol's bytes: frames, greeting, replies and the tunnel's head and response.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tarray.h"
#include "qz_tdatablock.h"
#include "qz_tdatastream.h"
#include "qz_tdict.h"
#include "qz_tlist.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "qz_tzipstream.h"
#include "qzm_exceptions.h"
#include "qzm_init.h"
#include "qzm_wire.h"

#include "../../QZTypes/tests/qz_alloc_probe.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes BytesOf(QZ_TMemoryStream const& memory) {
    return {memory.Data(), memory.Data() + memory.Size()};
}

// A connection made of memory: what the peer "sent" is read back from the start.
struct Wire {
    QZ_TMemoryStream stream;
    void Load(std::string const& bytes) {
        stream.Clear();
        stream.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        stream.Seek(0);
    }
    void Load(Bytes const& bytes) { Load(std::string(bytes.begin(), bytes.end())); }
};

class Protocol : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__()); }

    // The body of a reply as a server packs it.
    Bytes PlainReply(bool success, QZ_TAny const& value) {
        QZ_TMemoryStream body;
        QZ_TDataStream packer(body);
        QZM_PackPlainReply(packer, success, value);
        return BytesOf(body);
    }

    // Decodes the body from a fresh buffer; the result lands in mResult.
    bool Decode(Bytes const& body) {
        mBuffer.Clear();
        mBuffer.Write(body.data(), static_cast<std::uint32_t>(body.size()));
        mBuffer.Seek(0);
        mPacker = mBuffer;
        return QZM_DecodeReply(mBuffer, mPacker, mResult);
    }

    // A call of the method and arguments, and the request dictionary it stands for: "M", then
    // copies of the arguments under "P1".. in that order.
    static std::pair<QZM_Call, QZ_TDict> CallAndRequest(QZ_TString const& method,
                                                        std::vector<QZ_TAny const*> const& args) {
        QZM_Call call;
        call.method = &method;
        call.count = args.size();
        QZ_TDict request;
        request.Add("M", QZ_TAny(method));
        for (std::size_t i = 0; i < args.size(); ++i) {
            call.arguments[i] = args[i];
            request.Add(QZ_TString::Format("P%d", static_cast<int>(i + 1)), *args[i]);
        }
        // Moved, not copied: a copy would order the entries anew.
        return {call, std::move(request)};
    }

    void ExpectSameDirectBytes(QZM_Call const& call, QZ_TDict const& request) {
        QZM_WriteDirectRequest(mWire.stream, mBuffer, mPacker, request);
        Bytes const expected = BytesOf(mWire.stream);
        mWire.stream.Clear();
        QZM_WriteDirectRequest(mWire.stream, mBuffer, mPacker, call);
        EXPECT_EQ(BytesOf(mWire.stream), expected);
        mWire.stream.Clear();
    }

    QZ_TMemoryStream mBuffer;
    QZ_TDataStream mPacker{mBuffer};
    QZ_TAny mResult;
    Wire mWire;
};

TEST_F(Protocol, DirectRequestIsALengthPrefixedDictionaryThatReadsBack) {
    QZ_TDict request;
    request.Add("M", QZ_TAny(QZ_TString("aa.getuser")));
    request.Add("P1", QZ_TAny(7));
    QZM_WriteDirectRequest(mWire.stream, mBuffer, mPacker, request);

    Bytes const sent = BytesOf(mWire.stream);
    ASSERT_GT(sent.size(), 5u);
    std::uint32_t const length =
        (std::uint32_t{sent[0]} << 24) | (sent[1] << 16) | (sent[2] << 8) | sent[3];
    EXPECT_EQ(length, sent.size() - 4);
    EXPECT_EQ(sent[4], 69);  // the dictionary's class code

    mWire.stream.Seek(0);
    QZ_TMemoryStream in;
    QZ_TDataStream inPacker(in);
    EXPECT_EQ(QZM_ReadDirectFrame(mWire.stream, in, inPacker, kQZM_DefaultMaxReplySize), length);
    QZ_TDict back;
    inPacker >> back;
    EXPECT_EQ(back.Entries(), 2u);
    EXPECT_STREQ(static_cast<char const*>(back["M"]), "aa.getuser");
    EXPECT_EQ(static_cast<int>(back["P1"]), 7);
}

// A call of method and arguments goes out without a dictionary made first; its bytes must be
// those of the dictionary the server expects, for every argument count, direct and tunnelled.
TEST_F(Protocol, CallOfMethodAndArgumentsPacksAsItsRequestDictionary) {
    QZ_TDict nested;
    nested.Add("k", QZ_TAny(QZ_TString("v")));
    std::vector<QZ_TAny> const arguments = {QZ_TAny(7), QZ_TAny(QZ_TString("two")), QZ_TAny(nested),
                                            QZ_TAny(2.5), QZ_TAny(true)};
    QZ_TString const method("aa.getuser");
    for (std::size_t count = 0; count <= QZM_Call::kMaxArguments; ++count) {
        std::vector<QZ_TAny const*> order;
        for (std::size_t i = 0; i < count; ++i) {
            order.push_back(&arguments[i]);
        }
        auto const [call, request] = CallAndRequest(method, order);
        SCOPED_TRACE(count);
        EXPECT_TRUE(QZM_CallDictionary(call) == request);
        ExpectSameDirectBytes(call, request);

        QZM_TunnelHead head;
        head.host = QZ_TString("h");
        QZM_WriteTunnelRequest(mWire.stream, mBuffer, mPacker, request, head);
        Bytes const tunnelled = BytesOf(mWire.stream);
        mWire.stream.Clear();
        QZM_WriteTunnelRequest(mWire.stream, mBuffer, mPacker, call, head);
        EXPECT_EQ(BytesOf(mWire.stream), tunnelled);
        mWire.stream.Clear();
    }
}

// The request holds copies of the arguments, and a copied dictionary is a fresh table filled in
// its source's storage order, which orders most larger dictionaries differently from their
// source: the call must carry the copies' bytes, also for dictionaries inside other values.
TEST_F(Protocol, CallCarriesTheBytesOfItsArgumentsCopies) {
    auto const textKeys = [](int n) {
        QZ_TDict d;
        for (int k = 0; k < n; ++k) {
            d.Add(QZ_TString::Format("key%d", k), QZ_TAny(k));
        }
        return d;
    };
    auto const packed = [](QZ_TAny const& value) {
        QZ_TMemoryStream memory;
        QZ_TDataStream packer(memory);
        packer << value;
        return BytesOf(memory);
    };
    std::vector<QZ_TAny> arguments;
    for (int n = 5; n <= 64; ++n) {
        arguments.emplace_back(textKeys(n));
    }
    QZ_TList list;
    list.AddAtTail(QZ_TAny(textKeys(12)));
    arguments.emplace_back(list);
    QZ_TDict outer;
    outer.Add("inner", QZ_TAny(textKeys(20)));
    arguments.emplace_back(outer);
    QZ_TArray array;
    array[0] = QZ_TAny(textKeys(33));
    arguments.emplace_back(array);
    // A fixture that keeps its order on copying would prove nothing.
    std::size_t const reordered =
        std::count_if(arguments.begin(), arguments.end(),
                      [&](QZ_TAny const& a) { return packed(a) != packed(QZ_TAny(a)); });
    EXPECT_GT(reordered, arguments.size() / 2);

    QZ_TString const method("cv.put");
    QZ_TAny const text(QZ_TString("text"));
    QZ_TAny const number(12345678901LL);
    for (QZ_TAny const& argument : arguments) {
        SCOPED_TRACE(&argument - arguments.data());
        // Alone, and between a text and a number.
        for (std::vector<QZ_TAny const*> const& order :
             {std::vector<QZ_TAny const*>{&argument},
              std::vector<QZ_TAny const*>{&text, &argument, &number}}) {
            auto const [call, request] = CallAndRequest(method, order);
            ExpectSameDirectBytes(call, request);
        }
    }
}

TEST_F(Protocol, FrameCutShortIsAStreamErrorAndAnOversizeLengthFailsBeforeAnyAllocation) {
    mWire.Load(Bytes{0, 0, 0, 9, 1, 2, 3});
    EXPECT_THROW(QZM_ReadDirectFrame(mWire.stream, mBuffer, mPacker, 100), QZ_EStreamException);

    mWire.Load(Bytes{0xFF, 0xFF, 0xFF, 0xF0});
    try {
        QZM_ReadDirectFrame(mWire.stream, mBuffer, mPacker, 1024);
        FAIL() << "an oversize frame was accepted";
    } catch (QZ_EStreamException const&) {
        FAIL() << "an oversize frame must not look like a transport failure (it would be resent)";
    } catch (QZ_ESocketException const&) {
        FAIL() << "an oversize frame must not look like a transport failure (it would be resent)";
    } catch (QZ_EException const& e) {
        EXPECT_STREQ(e.QZ_Message().c_str(),
                     "Reply size 4294967280 exceeds maximum reply size 1024");
    }
    EXPECT_LT(mBuffer.Capacity(), 1024u * 1024u);

    mWire.Load(Bytes{0, 0, 4, 0});  // exactly at the cap, body missing: read, not refused
    EXPECT_THROW(QZM_ReadDirectFrame(mWire.stream, mBuffer, mPacker, 1024), QZ_EStreamException);
}

// Large replies in a row read into the same memory (a fresh buffer each time costs a page fault
// per page); a small reply after a huge one gives the memory back.
TEST_F(Protocol, ReplyBufferIsKeptForLikeSizesAndGivenBackAfterAHugeOne) {
    auto const frame = [](std::uint32_t size) {
        Bytes bytes(4 + size, 0x55);
        bytes[0] = static_cast<unsigned char>(size >> 24);
        bytes[1] = static_cast<unsigned char>(size >> 16);
        bytes[2] = static_cast<unsigned char>(size >> 8);
        bytes[3] = static_cast<unsigned char>(size);
        return bytes;
    };
    constexpr std::uint32_t kLarge = 4 << 20;
    mWire.Load(frame(kLarge));
    ASSERT_EQ(QZM_ReadDirectFrame(mWire.stream, mBuffer, mPacker, kLarge), kLarge);
    unsigned char const* const memory = mBuffer.Data();
    QZM_BeginFrame(mBuffer, mPacker);  // the next request is packed into the same buffer
    mWire.Load(frame(kLarge - 1));
    ASSERT_EQ(QZM_ReadDirectFrame(mWire.stream, mBuffer, mPacker, kLarge), kLarge - 1);
    EXPECT_EQ(mBuffer.Data(), memory);
    EXPECT_EQ(mBuffer.Data()[kLarge - 2], 0x55);

    mWire.Load(frame(10));
    ASSERT_EQ(QZM_ReadDirectFrame(mWire.stream, mBuffer, mPacker, kLarge), 10u);
    EXPECT_LT(mBuffer.Capacity(), 1024u * 1024u);
}

// A peer whose bytes arrive in the given segments: each receive hands out what is left of one
// segment at most, as a socket does with what the network delivered, and the end of the script
// is the end of the connection. It notes where every receive wrote.
class ScriptedPeer final : public virtual QZ_IStream {
  public:
    explicit ScriptedPeer(std::vector<Bytes> segments) : mSegments(std::move(segments)) {}

    bool Close() override { return true; }
    bool Flush() override { return true; }
    bool Readable() const override { return true; }
    unsigned char Read() override {
        unsigned char byte = 0;
        Read(&byte, 1);
        return byte;
    }
    QZ_IStream& Read(void* buffer, std::uint32_t count) override {
        Read(buffer, count, count);
        return *this;
    }
    std::uint32_t Read(void* buffer, std::uint32_t min, std::uint32_t max) override {
        auto* bytes = static_cast<unsigned char*>(buffer);
        std::uint32_t total = 0;
        while (total < min) {
            if (mNext == mSegments.size()) {
                QZ_ThrowPrepared(QZ_EStreamEndReached{}.__PREPARE_FOR_THROW__(__LINE__, "peer"));
            }
            Bytes const& segment = mSegments[mNext];
            auto const n = std::min<std::size_t>(segment.size() - mOffset, max - total);
            std::copy_n(segment.begin() + static_cast<std::ptrdiff_t>(mOffset), n, bytes + total);
            targets.push_back(bytes + total);
            total += static_cast<std::uint32_t>(n);
            mOffset += n;
            if (mOffset == segment.size()) {
                ++mNext;
                mOffset = 0;
            }
        }
        return total;
    }
    bool Skip(std::uint32_t) override { return false; }

    std::vector<unsigned char const*> targets;  // one per receive

  private:
    std::vector<Bytes> mSegments;
    std::size_t mNext = 0;
    std::size_t mOffset = 0;
};

Bytes Frame(Bytes const& body) {
    auto const size = static_cast<std::uint32_t>(body.size());
    Bytes frame{static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (Bytes const& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes Slice(Bytes const& bytes, std::size_t from, std::size_t to = std::string::npos) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(to, bytes.size()))};
}

// The one-receive read of a frame, through every way a reply's bytes may arrive: each case reads
// frames until its script ends and checks the bodies, the receives it took, that the last of
// them landed in the buffer the body is read from, and how it failed, if it should.
TEST_F(Protocol, FrameReadTakesLengthAndBodyInOneReceiveWhereTheyArriveTogether) {
    Bytes const a = Frame(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
    Bytes const b = Frame(Bytes{'b', 'o', 'd', 'y'});
    Bytes const empty = Frame(Bytes{});
    Bytes const large = Frame(Bytes(300 * 1024, 0x5A));
    enum class Failure { kNone, kTooLarge, kEnd };
    struct Case {
        char const* name;
        std::vector<Bytes> segments;
        std::vector<Bytes> bodies;  // the frames read before any failure
        std::size_t receives;
        Failure failure = Failure::kNone;
    };
    Case const cases[] = {
        {"whole frame", {a}, {Slice(a, 4)}, 1},
        {"split length", {Slice(a, 0, 2), Slice(a, 2)}, {Slice(a, 4)}, 2},
        {"split body", {Slice(a, 0, 7), Slice(a, 7)}, {Slice(a, 4)}, 2},
        {"body byte by byte",
         {Slice(b, 0, 5), Slice(b, 5, 6), Slice(b, 6, 7), Slice(b, 7)},
         {Slice(b, 4)},
         4},
        {"extra bytes start the next frame",
         {Concat({a, Slice(b, 0, 6)}), Slice(b, 6)},
         {Slice(a, 4), Slice(b, 4)},
         2},
        {"extra bytes shorter than a length",
         {Concat({a, Slice(b, 0, 2)}), Slice(b, 2)},
         {Slice(a, 4), Slice(b, 4)},
         2},
        {"two replies in one segment", {Concat({a, b})}, {Slice(a, 4), Slice(b, 4)}, 1},
        {"empty body between two", {Concat({b, empty, b})}, {Slice(b, 4), {}, Slice(b, 4)}, 1},
        {"large body after its length",
         {Slice(large, 0, 1000), Slice(large, 1000)},
         {Slice(large, 4)},
         2},
        // A first receive takes 64 KiB at most, however large the kept buffer.
        {"large body twice in one segment",
         {Concat({large, large})},
         {Slice(large, 4), Slice(large, 4)},
         4},
        {"over the limit", {Concat({Bytes{0x7F, 0xFF, 0xFF, 0xFF}, b})}, {}, 1, Failure::kTooLarge},
        {"end in the length", {Slice(a, 0, 3)}, {}, 1, Failure::kEnd},
        {"end in the body", {Slice(a, 0, 8)}, {}, 1, Failure::kEnd},
        {"end after a whole frame", {Concat({a, Slice(b, 0, 5)})}, {Slice(a, 4)}, 1, Failure::kEnd},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.segments);
        QZ_TMemoryStream buffer;
        QZ_TDataStream packer(buffer);
        QZM_ReadAhead readAhead;
        std::vector<Bytes> bodies;
        Failure failure = Failure::kNone;
        try {
            while (bodies.size() < c.bodies.size() || c.failure != Failure::kNone) {
                std::uint32_t const size =
                    QZM_ReadDirectFrame(peer, buffer, packer, 1024 * 1024, readAhead);
                ASSERT_EQ(buffer.Position(), 4u);
                ASSERT_EQ(buffer.Size(), 4 + size);
                bodies.emplace_back(buffer.Data() + 4, buffer.Data() + buffer.Size());
                ASSERT_FALSE(peer.targets.empty());
                EXPECT_GE(peer.targets.back(), buffer.Data());
                EXPECT_LT(peer.targets.back(), buffer.Data() + buffer.Size());
                if (size > 0) {  // the packer reads the body from its first byte
                    EXPECT_EQ(packer.Peek(), buffer.Data()[4]);
                }
            }
        } catch (QZ_EStreamException const&) {
            failure = Failure::kEnd;
        } catch (QZ_EException const& e) {
            failure = Failure::kTooLarge;
            EXPECT_STREQ(e.QZ_Message().c_str(),
                         "Reply size 2147483647 exceeds maximum reply size 1048576");
            EXPECT_LT(buffer.Capacity(), 1024u * 1024u);
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(bodies, c.bodies);
        EXPECT_EQ(peer.targets.size(), c.receives);
        if (c.failure == Failure::kNone) {
            EXPECT_TRUE(readAhead.bytes.empty());
        }
    }
}

TEST_F(Protocol, GreetingBytesAndVersionChecks) {
    QZM_WriteGreeting(mWire.stream, mBuffer, mPacker, QZ_TString());
    Bytes const sent = BytesOf(mWire.stream);
    Bytes const head{6, 0, 1, 6, 0, 0, 65};
    ASSERT_GT(sent.size(), 4 + head.size());
    EXPECT_EQ(Bytes(sent.begin() + 4, sent.begin() + 4 + head.size()), head);
    mWire.stream.Seek(0);
    QZM_Greeting const unnamed =
        QZM_ReadGreeting(mWire.stream, mBuffer, mPacker, kQZM_DefaultMaxReplySize);
    EXPECT_STREQ(unnamed.service.c_str(), "QZMD");

    struct Case {
        unsigned short major, minor;
        bool accepted;
        char const* serverVersion;
    };
    for (Case const c : {Case{1, 0, true, ""}, Case{1, 7, true, ""}, Case{2, 0, false, "2.0"},
                         Case{0, 3, false, "0.3"}}) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
        mWire.stream.Clear();
        QZM_WriteGreeting(mWire.stream, mBuffer, mPacker, QZ_TString("QZCMS"), c.major, c.minor);
        mWire.stream.Seek(0);
        try {
            QZM_Greeting const g =
                QZM_ReadGreeting(mWire.stream, mBuffer, mPacker, kQZM_DefaultMaxReplySize);
            EXPECT_TRUE(c.accepted);
            EXPECT_EQ(g.minor, c.minor);
            EXPECT_STREQ(g.service.c_str(), "QZCMS");
        } catch (QZM_EVersionConflict const& e) {
            EXPECT_FALSE(c.accepted);
            EXPECT_STREQ(e.QZ_Message().c_str(), "Version Conflict");
            auto const* data = static_cast<QZ_TDict const*>(e.QZ_Data()->QZ_Cast("QZ_TDict"));
            ASSERT_NE(data, nullptr);
            EXPECT_STREQ(static_cast<char const*>((*data)["Server Version"]), c.serverVersion);
            EXPECT_STREQ(static_cast<char const*>((*data)["Client Version"]), "1.0");
        }
    }
}

TEST_F(Protocol, PlainAndCompressedRepliesDecodeToTheSameValue) {
    ASSERT_TRUE(Decode(PlainReply(true, QZ_TAny(5))));
    EXPECT_EQ(mResult.Type(), QZ_TAny::kInt32);
    EXPECT_EQ(static_cast<int>(mResult), 5);

    QZ_TMemoryStream body;
    QZ_TDataStream packer(body);
    QZM_PackCompressedReply(packer, QZ_TAny(5));
    Bytes const compressed = BytesOf(body);
    ASSERT_GT(compressed.size(), 12u);
    EXPECT_EQ(compressed[0], 65);  // "11" as a packed string, then the gzip member
    mResult = QZ_TAny();
    ASSERT_TRUE(Decode(compressed));
    EXPECT_EQ(mResult.Type(), QZ_TAny::kInt32);
    EXPECT_EQ(static_cast<int>(mResult), 5);

    // A damaged member is a stream error (resent by the client), and the packer is back on
    // the buffer afterwards.
    Bytes damaged = compressed;
    damaged[damaged.size() - 3] ^= 0xFF;
    EXPECT_THROW(Decode(damaged), QZ_EStreamException);
    EXPECT_EQ(mPacker.BoundStream(), &mBuffer);
}

// The reply body "11" (success, compressed) with a gzip member of the given plain bytes, which
// arrive in pieces so that a bomb need not be held whole.
template <class Fill>
Bytes CompressedBody(Fill fill) {
    QZ_TMemoryStream body;
    QZ_TDataStream packer(body);
    packer << QZ_TString("11");
    QZ_TZipStream zip(body, QZ_TZipStream::kDefaultBufferSize, QZ_TZipStream::kDefaultBufferSize);
    fill([&zip](Bytes const& piece) {
        zip.Write(piece.data(), static_cast<std::uint32_t>(piece.size()));
    });
    zip.Finish();
    return BytesOf(body);
}

// The packed variant of a list of count illegal variants, three bytes each.
template <class Put>
void ListOfIllegals(std::uint32_t count, Put put) {
    put(Bytes{0x40, 0x05, 0x12, 0x47, 0x07, static_cast<unsigned char>(count >> 24),
              static_cast<unsigned char>(count >> 16), static_cast<unsigned char>(count >> 8),
              static_cast<unsigned char>(count)});
    Bytes piece;
    for (std::uint32_t i = 0; i < count; ++i) {
        piece.insert(piece.end(), {0x40, 0x05, 0x00});
        if (piece.size() >= 64 * 1024 || i + 1 == count) {
            put(piece);
            piece.clear();
        }
    }
}

// A reply of 12 KiB that inflates to 12.6 MB, within the cap, would decode into 4.2 million
// list nodes (464 MiB): what a reply's decoding makes is bounded as its bytes are, and past
// that bound the call fails as an oversize reply does, before the nodes are made.
TEST_F(Protocol, ReplyDecodingMakesNoMoreObjectsThanItsCapAllows) {
    Bytes const bomb = CompressedBody([](auto put) { ListOfIllegals(4200000, put); });
    ASSERT_LT(bomb.size(), 16u * 1024u);
    qztest::AllocationProbe const probe;
    try {
        Decode(bomb);
        FAIL() << "no exception";
    } catch (QZ_EStreamException const&) {
        FAIL() << "a stream error, which the client would resend";
    } catch (QZ_EException const& e) {
        EXPECT_STREQ(e.QZ_Message().c_str(),
                     "Decoded reply exceeds maximum reply size 268435456: more than 2097152 "
                     "objects");
    }
    if (qztest::AllocationProbe::Available()) {
        EXPECT_LT(probe.Allocations(), 1000u);
    }
    EXPECT_EQ(mPacker.ObjectBudget(), QZ_TDataStream::kUnlimitedObjects);

    // At the bound exactly: the variant, the list and its entries (and the flags text of a
    // compressed reply); one entry more fails either way. The bound follows the cap given.
    constexpr std::uint32_t kCap = 16u << 20;
    std::uint64_t const budget = QZM_ObjectBudget(kCap);
    ASSERT_EQ(budget, kCap / kQZM_BytesPerObject);
    for (bool const compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        std::uint64_t const fitting = budget - (compressed ? 3 : 2);
        for (std::uint64_t const entries : {fitting, fitting + 1}) {
            auto const count = static_cast<std::uint32_t>(entries);
            Bytes body;
            if (compressed) {
                body = CompressedBody([count](auto put) { ListOfIllegals(count, put); });
            } else {
                body = {0x09, 0x01};  // true
                ListOfIllegals(count, [&body](Bytes const& piece) {
                    body.insert(body.end(), piece.begin(), piece.end());
                });
            }
            mBuffer.Clear();
            mBuffer.Write(body.data(), static_cast<std::uint32_t>(body.size()));
            mBuffer.Seek(0);
            mPacker = mBuffer;
            if (entries == fitting) {
                EXPECT_TRUE(QZM_DecodeReply(mBuffer, mPacker, mResult, kCap));
                auto const* list = static_cast<QZ_TList const*>(mResult.QZ_Cast("QZ_TList"));
                ASSERT_NE(list, nullptr);
                EXPECT_EQ(list->Entries(), count);
            } else {
                EXPECT_THROW(QZM_DecodeReply(mBuffer, mPacker, mResult, kCap), QZ_EException);
            }
        }
    }
}

// Size alone is not what the bound refuses: a long text and a large data block, each one
// object, decode within the cap, plain and compressed.
TEST_F(Protocol, LargeTextAndDataBlockRepliesStillDecode) {
    QZ_TString const text(std::string(8u << 20, 't').c_str());
    QZ_TDataBlock block;
    std::vector<unsigned char> const bytes(48u << 20, 0xA5);
    block.Append(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    for (QZ_TAny const& value : {QZ_TAny(text), QZ_TAny(block)}) {
        QZ_TMemoryStream compressed;
        QZ_TDataStream packer(compressed);
        QZM_PackCompressedReply(packer, value);
        for (Bytes const& body : {PlainReply(true, value), BytesOf(compressed)}) {
            mResult = QZ_TAny();
            ASSERT_TRUE(Decode(body));
            EXPECT_TRUE(mResult == value);
        }
    }
}

TEST_F(Protocol, FailureReplyIsRethrownWithTheServersExactClass) {
    QZM_ENoSuchServerMethod const sent{QZ_TString("no method aa.x"), QZ_TAny(3)};
    ASSERT_FALSE(Decode(PlainReply(false, QZ_TAny(sent))));
    auto const rethrow = [this] { QZM_RethrowReplyFailure(mResult); };
    EXPECT_THROW(rethrow(), QZM_ENoSuchServerMethod);
    EXPECT_THROW(rethrow(), QZM_EException);
    try {
        rethrow();
    } catch (QZ_EException const& e) {
        EXPECT_STREQ(e.ClassName(), "QZM_ENoSuchServerMethod");
        EXPECT_STREQ(e.QZ_Message().c_str(), "no method aa.x");
        EXPECT_EQ(static_cast<int>(e.QZ_Data()), 3);
    }
}

TEST_F(Protocol, FailureReplyMakesNoObjectThatIsNotAnException) {
    // A peer naming an ordinary registered class in a failure reply gets no instance of it.
    Bytes const withString = PlainReply(false, QZ_TAny(QZ_TString("not an exception")));
    EXPECT_THROW(Decode(withString), QZ_EWrongPackedType);

    // The same through the text-flag form ("0": failure, not compressed).
    QZ_TMemoryStream flagged;
    QZ_TDataStream flaggedPacker(flagged);
    flaggedPacker << QZ_TString("0") << QZ_TAny(QZ_TString("not an exception"));
    EXPECT_THROW(Decode(BytesOf(flagged)), QZ_EWrongPackedType);
    flagged.Clear();
    flaggedPacker = flagged;
    flaggedPacker << QZ_TString("0") << QZ_TAny(QZM_ETryAgain{});
    ASSERT_FALSE(Decode(BytesOf(flagged)));
    EXPECT_THROW(QZM_RethrowReplyFailure(mResult), QZM_ETryAgain);

    // A scalar is read, and fails only when the caller treats it as an exception.
    ASSERT_FALSE(Decode(PlainReply(false, QZ_TAny(12))));
    EXPECT_THROW(QZM_RethrowReplyFailure(mResult), QZ_EException);

    // A success reply may carry any packable value.
    ASSERT_TRUE(Decode(PlainReply(true, QZ_TAny(QZ_TString("fine")))));
    EXPECT_STREQ(static_cast<char const*>(mResult), "fine");
}

TEST_F(Protocol, TunnelHeadLinesInOrder) {
    QZM_TunnelHead head;
    head.host = QZ_TString("cv.example.test");
    head.timeOut = 120000;
    EXPECT_EQ(QZM_BuildTunnelHead(head, 42),
              "POST /cv/rpc/QZMD HTTP/1.1\r\nHost: cv.example.test\r\nContent-Length: 42\r\n"
              "Content-Type: application/octet-stream\r\nTimeout: 120000\r\n\r\n");

    head.service = QZ_TString("AAServer");
    head.userAgent = QZ_TString("Agent/\xC3\xA9t\xC3\xA9");
    head.authorization.emplace(QZ_TString("Corvane-Session"), QZ_TString("s-123"));
    head.timeOut = 5000;
    EXPECT_EQ(QZM_BuildTunnelHead(head, 7),
              "POST /cv/rpc/AAServer HTTP/1.1\r\nHost: cv.example.test\r\nContent-Length: 7\r\n"
              "Content-Type: application/octet-stream\r\nUser-Agent: Agent/\xC3\xA9t\xC3\xA9\r\n"
              "Corvane-Session: s-123\r\nTimeout: 5000\r\n\r\n");
}

// A request written in pieces over an unbuffered TLS socket stalls each call on the server's
// delayed acknowledgement: head and body must leave in a single write.
TEST_F(Protocol, TunnelRequestIsHeadAndBodyInOneWrite) {
    struct CountingStream : QZ_TMemoryStream {
        using QZ_TMemoryStream::Write;
        QZ_IStream& Write(void const* buffer, std::uint32_t count) override {
            ++writes;
            return QZ_TMemoryStream::Write(buffer, count);
        }
        int writes = 0;
    } connection;
    QZ_TDict request;
    request.Add("M", QZ_TAny(QZ_TString("aa.getuser")));
    request.Add("P1", QZ_TAny(8));
    QZM_TunnelHead head;
    head.host = QZ_TString("localhost");
    head.timeOut = 100;
    QZM_WriteTunnelRequest(connection, mBuffer, mPacker, request, head);

    QZ_TMemoryStream body;
    QZ_TDataStream packer(body);
    packer << request;
    std::string const bodyBytes(reinterpret_cast<char const*>(body.Data()), body.Size());
    EXPECT_EQ(connection.writes, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(connection.Data()), connection.Size()),
              QZM_BuildTunnelHead(head, body.Size()) + bodyBytes);
}

TEST_F(Protocol, TunnelResponses) {
    Bytes const body = PlainReply(true, QZ_TAny(5));
    std::string const bodyText(body.begin(), body.end());
    std::string const n = std::to_string(body.size());
    struct Case {
        char const* name;
        std::string head;
        char const* error;  // null: success
    };
    std::vector<Case> const cases = {
        {"plain", "HTTP/1.1 200 OK\r\nContent-Length: " + n + "\r\n\r\n", nullptr},
        {"lower case", "HTTP/1.1 200 OK\r\ncontent-length: " + n + "\r\n\r\n", nullptr},
        {"no space", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH:" + n + "\r\n\r\n", nullptr},
        {"bare line feeds", "HTTP/1.1 200 OK\nX-Other: 1\nContent-Length: " + n + "\n\n", nullptr},
        {"204", "HTTP/1.1 204 No Content\r\nContent-Length: " + n + "\r\n\r\n", nullptr},
        {"no length", "HTTP/1.1 200 OK\r\n\r\n", "Invalid response size:-1"},
        {"199", "HTTP/1.1 199 Early\r\nContent-Length: " + n + "\r\n\r\n",
         "Unexpected status code: 199\n"},
        {"300", "HTTP/1.1 300 Choices\r\nContent-Length: " + n + "\r\n\r\n",
         "Unexpected status code: 300\n"},
        {"over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
         "Reply size 99999999999 exceeds maximum reply size 268435456"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        mWire.Load(c.head + bodyText);
        try {
            std::uint32_t const size =
                QZM_ReadTunnelResponse(mWire.stream, mBuffer, mPacker, kQZM_DefaultMaxReplySize);
            ASSERT_EQ(c.error, nullptr);
            EXPECT_EQ(size, body.size());
            mResult = QZ_TAny();
            ASSERT_TRUE(QZM_DecodeReply(mBuffer, mPacker, mResult));
            EXPECT_EQ(static_cast<int>(mResult), 5);
        } catch (QZ_EException const& e) {
            ASSERT_NE(c.error, nullptr) << e.QZ_Message().c_str();
            EXPECT_EQ(std::string(e.QZ_Message().c_str()).rfind(c.error, 0), 0u)
                << e.QZ_Message().c_str();
        }
    }

    // The status text carries the body as text.
    mWire.Load(std::string("HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\ndown"));
    try {
        QZM_ReadTunnelResponse(mWire.stream, mBuffer, mPacker, kQZM_DefaultMaxReplySize);
        FAIL();
    } catch (QZ_EException const& e) {
        EXPECT_STREQ(e.QZ_Message().c_str(), "Unexpected status code: 503\ndown");
    }
}

}  // namespace
