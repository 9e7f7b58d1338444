#include "qzm_wire.h"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <memory>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tdict.h"
#include "qz_tmemorystream.h"
#include "qz_ttextstream.h"
#include "qz_tzipstream.h"
#include "qzm_exceptions.h"

namespace {

constexpr char const* kThisFile = "QZMWare/Private/Source/qzm_wire";
constexpr std::uint32_t kLengthSize = 4;
constexpr std::uint32_t kDeflateChunk = 8192;
// A head line longer than this is no HTTP a server of ours sends.
constexpr std::uint32_t kMaxHeadLine = 64 * 1024;
constexpr unsigned char kBoolTag = 9;
constexpr unsigned char kUInt8Tag = 5;
// A variant's type code travels as a packed unsigned 8-bit value; 18 is an owned object.
constexpr unsigned char kOwnedObjectCode = 18;

[[noreturn]] void ThrowTooLarge(std::uint64_t size, std::uint32_t maxSize) {
    QZ_THROW_MSG(QZ_EException, QZ_TString::Format("Reply size %llu exceeds maximum reply size %u",
                                                   static_cast<unsigned long long>(size), maxSize));
}

std::uint32_t LengthAt(unsigned char const* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint32_t ReadLengthField(QZ_IStream& connection) {
    unsigned char bytes[kLengthSize];
    connection.Read(bytes, kLengthSize);
    return LengthAt(bytes);
}

// Empties the buffer for the next message and keeps its memory: a fresh allocation for each
// large reply costs a page fault per page, a good part of such a call.
void Reuse(QZ_TMemoryStream& buffer) {
    buffer.SetSize(0);
    buffer.Seek(0);
}

// Memory kept between messages whatever their sizes; above it, a buffer far larger than the
// body is given back, so one huge reply does not stay allocated for the small ones after it.
constexpr std::uint32_t kKeptCapacity = 64 * 1024;

void ReadBody(QZ_IStream& connection, QZ_TMemoryStream& buffer, QZ_TDataStream& packer,
              std::uint32_t size) {
    if (buffer.Capacity() < size || buffer.Capacity() / 4 > std::max(size, kKeptCapacity)) {
        buffer.Clear();  // growing would copy the old bytes first
    }
    Reuse(buffer);
    buffer.SetSize(size);
    if (size > 0) {
        connection.Read(buffer.Data(), size);
    }
    buffer.Seek(0);
    packer = buffer;
}

// Room the first receive of a frame read has at least, so that a reply of a few kilobytes comes
// in with its length even in a buffer that only ever held small requests.
constexpr std::uint32_t kFirstReadRoom = 4096;
// And at most: one receive of a whole large reply into a large kept buffer made the call slower,
// not faster (measured on a 1 MiB reply); after the first 64 KiB the rest goes in as before.
constexpr std::uint32_t kFirstReadMax = 64 * 1024;
// A frame and its length field must fit a memory stream's 32-bit size.
constexpr std::uint32_t kMaxFrameBody = 0xFFFFFFFFu - kLengthSize;

// Sizes the buffer for a frame of total bytes of which the first have are in it already. Only
// those are carried over when the memory must change: a large body is then received straight
// into its place, and a huge buffer left by an earlier reply is given back as before.
unsigned char* SizeForFrame(QZ_TMemoryStream& buffer, std::uint32_t have, std::uint32_t total) {
    std::uint32_t const body = total - kLengthSize;
    if (buffer.Capacity() >= total && buffer.Capacity() / 4 <= std::max(body, kKeptCapacity)) {
        buffer.SetSize(total);
        return buffer.Data();
    }
    std::vector<unsigned char> const received(buffer.Data(), buffer.Data() + have);
    buffer.Clear();
    buffer.SetSize(total);
    std::memcpy(buffer.Data(), received.data(), have);
    return buffer.Data();
}

void DecodeGreeting(QZ_TDataStream& packer, QZM_Greeting& greeting) {
    packer >> greeting.major >> greeting.minor;
    packer >> greeting.service;
    if (greeting.major != kQZM_ProtocolMajor) {
        QZ_TDict versions;
        versions.Add("Server Version",
                     QZ_TAny(QZ_TString::Format("%d.%d", greeting.major, greeting.minor)));
        versions.Add("Client Version", QZ_TAny(QZ_TString("1.0")));
        QZ_THROW_DATA(QZM_EVersionConflict, "Version Conflict", versions);
    }
}

std::string Trimmed(std::string const& s) {
    auto const notSpace = [](unsigned char c) { return std::isspace(c) == 0; };
    auto const begin = std::find_if(s.begin(), s.end(), notSpace);
    auto const end = std::find_if(s.rbegin(), s.rend(), notSpace).base();
    return begin < end ? std::string(begin, end) : std::string();
}

bool EqualsIgnoringCase(std::string const& a, char const* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// Only a full decimal number is a length; anything else counts as no length at all.
long long ParseDecimal(std::string const& text) {
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return -1;
    }
    return std::stoll(text);
}

int ParseStatus(std::string const& line) {
    std::size_t const first = line.find(' ');
    if (first == std::string::npos) {
        return 0;
    }
    std::size_t const second = line.find(' ', first + 1);
    std::string const code = Trimmed(line.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    long long const value = ParseDecimal(code);
    return value < 0 || value > 999 ? 0 : static_cast<int>(value);
}

// A peer names the class to make; only exceptions may be made from a failure reply, other
// values (scalars) are read as they are and fail when the caller treats them as exceptions.
void ReadFailureValue(QZ_TDataStream& packer, QZ_TAny& result) {
    unsigned char head[3] = {packer.Read(), 0, 0};
    if (head[0] != QZ_TAny::kPackingCode) {
        QZ_THROW_MSG(QZ_EWrongPackedType, "Failure reply without a variant");
    }
    head[1] = packer.Read();
    head[2] = packer.Read();
    if (head[1] != kUInt8Tag || head[2] != kOwnedObjectCode) {
        packer.Unread(head, sizeof head);
        packer >> result;
        return;
    }
    result.Assign(packer.ExtractOfKind("QZ_EException"));
}

// The bytes of a stream up to a cap: a read that needs more raises, so what a compressed reply
// inflates to stays within the reply size cap.
class CappedReader final : public virtual QZ_IStream {
  public:
    CappedReader(QZ_IStream& inner, std::uint32_t cap) : mInner(inner), mCap(cap), mLeft(cap) {}

    bool Close() override { return true; }
    bool Flush() override { return true; }
    bool Readable() const override { return true; }
    unsigned char Read() override {
        Take(1);
        return mInner.Read();
    }
    QZ_IStream& Read(void* buffer, std::uint32_t count) override {
        Take(count);
        mInner.Read(buffer, count);
        return *this;
    }
    std::uint32_t Read(void* buffer, std::uint32_t min, std::uint32_t max) override {
        Allow(min);
        std::uint32_t const n = mInner.Read(buffer, min, std::min(max, mLeft));
        mLeft -= n;
        return n;
    }
    bool Skip(std::uint32_t count) override {
        Allow(count);
        bool const skipped = mInner.Skip(count);
        mLeft -= skipped ? count : 0;
        return skipped;
    }

  private:
    void Allow(std::uint32_t count) const {
        if (count > mLeft) {
            QZ_THROW_MSG(QZ_EException,
                         QZ_TString::Format("Inflated reply exceeds maximum reply size %u", mCap));
        }
    }
    void Take(std::uint32_t count) {
        Allow(count);
        mLeft -= count;
    }

    QZ_IStream& mInner;
    std::uint32_t const mCap;
    std::uint32_t mLeft;
};

// The keys of a call's request, "M" and "P1".."P5", and the order in which a dictionary filled
// with them in that order packs them (its storage order, which decides the bytes), taken from
// such dictionaries themselves.
struct CallKeys {
    static constexpr std::size_t kKeys = QZM_Call::kMaxArguments + 1;
    std::array<QZ_TString, kKeys> names;
    // Per argument count, the key indexes in packed order; unused places hold kKeys.
    std::array<std::array<std::size_t, kKeys>, kKeys> order{};
    unsigned char dictionaryCode = 0;

    static CallKeys const& Get() {
        static CallKeys const keys;
        return keys;
    }

  private:
    CallKeys()
        : names{QZ_TString("M"),  QZ_TString("P1"), QZ_TString("P2"),
                QZ_TString("P3"), QZ_TString("P4"), QZ_TString("P5")},
          dictionaryCode(QZ_TDataStream::PackingCode(QZ_TDict::QZ_ClassObject())) {
        for (std::size_t count = 0; count < kKeys; ++count) {
            QZ_TDict probe;
            for (std::size_t i = 0; i <= count; ++i) {
                probe.Add(names[i], QZ_TAny(static_cast<int>(i)));
            }
            QZ_TMemoryStream memory;
            QZ_TDataStream packer(memory);
            probe.QZ_Pack(packer);
            memory.Seek(0);
            unsigned int entries = 0;
            packer >> entries;
            order[count].fill(kKeys);
            for (unsigned int e = 0; e < entries; ++e) {
                QZ_TString key;
                QZ_TAny index;
                packer >> key >> index;
                order[count][e] = static_cast<std::size_t>(static_cast<int>(index));
            }
        }
    }
};

// Whether a copy of the value packs as the value itself: scalars, pointers and texts are
// copied as they are. A copied dictionary, though, is a fresh table refilled in its source's
// storage order, which usually orders it differently, and any other object may hold one.
bool CopyPacksAlike(QZ_TAny const& value) {
    if (value.Type() != QZ_TAny::kOwnedObject) {
        return true;
    }
    QZ_TClass const* const cls = value.ClassObject();
    return cls == QZ_TString::QZ_ClassObject() || cls == &QZ_TClass::sNull;
}

// A call's value as the request dictionary stores it, a copy, packs: from the value itself
// where that gives the same bytes, as the dictionary packs an entry's value.
void PackAsStored(QZ_TDataStream& packer, QZ_TAny const& value) {
    if (!CopyPacksAlike(value)) {
        packer << static_cast<QZ_IPackable const&>(QZ_TAny(value));
    } else if (!value.PackObjectInPlace(packer)) {
        packer << static_cast<QZ_IPackable const&>(value);
    }
}

}  // namespace

void QZM_BeginFrame(QZ_TMemoryStream& buffer, QZ_TDataStream& packer) {
    Reuse(buffer);
    buffer.SetSize(kLengthSize);
    buffer.Seek(kLengthSize);
    packer = buffer;
}

void QZM_EndFrame(QZ_TMemoryStream& buffer) {
    std::uint32_t const length = buffer.Size() - kLengthSize;
    unsigned char* const data = buffer.Data();
    data[0] = static_cast<unsigned char>(length >> 24);
    data[1] = static_cast<unsigned char>(length >> 16);
    data[2] = static_cast<unsigned char>(length >> 8);
    data[3] = static_cast<unsigned char>(length);
}

void QZM_SendBuffer(QZ_IStream& connection, QZ_TMemoryStream const& buffer) {
    connection.Write(buffer.Data(), buffer.Size());
    connection.Flush();
}

void QZM_PackCall(QZ_TDataStream& packer, QZM_Call const& call) {
    if (call.request != nullptr) {
        packer << *call.request;
        return;
    }
    CallKeys const& keys = CallKeys::Get();
    if (keys.dictionaryCode == 0) {
        // The classes are not set up: the dictionary itself knows how it travels then.
        packer << QZM_CallDictionary(call);
        return;
    }
    std::array<QZ_TAny const*, QZM_Call::kMaxArguments + 1> values{};
    QZ_TAny const method(*call.method);
    values[0] = &method;
    std::copy_n(call.arguments.begin(), call.count, values.begin() + 1);
    packer.Write(keys.dictionaryCode);
    packer << static_cast<unsigned int>(call.count + 1);
    for (std::size_t const index : keys.order[call.count]) {
        if (index > call.count) {
            break;
        }
        // As the dictionary packs its entries: in place into the memory target where it can.
        if (!keys.names[index].PackObjectInPlace(packer)) {
            packer << keys.names[index];
        }
        PackAsStored(packer, *values[index]);
    }
}

QZ_TDict QZM_CallDictionary(QZM_Call const& call) {
    if (call.request != nullptr) {
        return *call.request;
    }
    QZ_TDict request;
    request.Add("M", QZ_TAny(*call.method));
    for (std::size_t i = 0; i < call.count; ++i) {
        request.Add(CallKeys::Get().names[i + 1], *call.arguments[i]);
    }
    return request;
}

void QZM_WriteDirectRequest(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                            QZ_TDataStream& packer, QZM_Call const& call) {
    QZM_BeginFrame(buffer, packer);
    QZM_PackCall(packer, call);
    QZM_EndFrame(buffer);
    QZM_SendBuffer(connection, buffer);
}

void QZM_WriteDirectRequest(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                            QZ_TDataStream& packer, QZ_TDict const& request) {
    QZM_WriteDirectRequest(connection, buffer, packer, QZM_Call{&request});
}

std::uint32_t QZM_ReadDirectFrame(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                                  QZ_TDataStream& packer, std::uint32_t maxSize) {
    std::uint32_t const length = ReadLengthField(connection);
    if (length > maxSize) {
        ThrowTooLarge(length, maxSize);
    }
    ReadBody(connection, buffer, packer, length);
    return length;
}

std::uint32_t QZM_ReadDirectFrame(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                                  QZ_TDataStream& packer, std::uint32_t maxSize,
                                  QZM_ReadAhead& readAhead) {
    auto have = static_cast<std::uint32_t>(readAhead.bytes.size());
    std::uint32_t const room = std::max({buffer.Capacity(), kFirstReadRoom, have});
    Reuse(buffer);
    buffer.SetSize(room);
    unsigned char* data = buffer.Data();
    if (have > 0) {
        std::memcpy(data, readAhead.bytes.data(), have);
        readAhead.Clear();
    }
    if (have < kLengthSize) {
        have +=
            connection.Read(data + have, kLengthSize - have, std::min(room, kFirstReadMax) - have);
    }
    std::uint32_t const length = LengthAt(data);
    std::uint32_t const cap = std::min(maxSize, kMaxFrameBody);
    if (length > cap) {
        ThrowTooLarge(length, cap);
    }
    std::uint32_t const total = kLengthSize + length;
    if (have > total) {
        readAhead.bytes.assign(data + total, data + have);
        have = total;
    }
    data = SizeForFrame(buffer, have, total);
    if (have < total) {
        connection.Read(data + have, total - have);
    }
    buffer.Seek(kLengthSize);
    packer = buffer;
    return length;
}

void QZM_WriteGreeting(QZ_IStream& connection, QZ_TMemoryStream& buffer, QZ_TDataStream& packer,
                       QZ_TString const& service, unsigned short major, unsigned short minor) {
    QZM_BeginFrame(buffer, packer);
    packer << major << minor;
    packer << (service.Length() == 0 ? QZ_TString(kQZM_LocatorService) : service);
    QZM_EndFrame(buffer);
    QZM_SendBuffer(connection, buffer);
}

QZM_Greeting QZM_ReadGreeting(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                              QZ_TDataStream& packer, std::uint32_t maxSize) {
    QZM_ReadDirectFrame(connection, buffer, packer, maxSize);
    QZM_Greeting greeting;
    DecodeGreeting(packer, greeting);
    return greeting;
}

QZM_Greeting QZM_ReadGreeting(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                              QZ_TDataStream& packer, std::uint32_t maxSize,
                              QZM_ReadAhead& readAhead) {
    QZM_ReadDirectFrame(connection, buffer, packer, maxSize, readAhead);
    QZM_Greeting greeting;
    DecodeGreeting(packer, greeting);
    return greeting;
}

void QZM_PackPlainReply(QZ_TDataStream& packer, bool success, QZ_TAny const& value) {
    packer << success;
    packer << value;
}

void QZM_PackCompressedReply(QZ_TDataStream& packer, QZ_TAny const& result) {
    QZ_TMemoryStream plain;
    {
        QZ_TDataStream plainPacker(plain);
        plainPacker << result;
    }
    packer << QZ_TString("11");
    z_stream zs{};
    int const setUp =
        deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (setUp != Z_OK) {
        QZ_THROW_MSG(QZ_EException, QZ_TString::Format("ZLIB error:%d", setUp));
    }
    std::unique_ptr<z_stream, int (*)(z_stream*)> const guard(&zs, deflateEnd);
    zs.next_in = plain.Data();
    zs.avail_in = plain.Size();
    unsigned char chunk[kDeflateChunk];
    do {
        zs.next_out = chunk;
        zs.avail_out = kDeflateChunk;
        deflate(&zs, Z_FINISH);
        packer.Write(chunk, kDeflateChunk - zs.avail_out);
    } while (zs.avail_out == 0);
}

std::uint64_t QZM_ObjectBudget(std::uint32_t maxSize) {
    return std::max<std::uint64_t>(kQZM_MinObjects, maxSize / kQZM_BytesPerObject);
}

void QZM_ThrowDecodedTooLarge(char const* what, std::uint32_t maxSize) {
    QZ_THROW_MSG(QZ_EException,
                 QZ_TString::Format("Decoded %s exceeds maximum %s size %u: more than %llu objects",
                                    what, what, maxSize,
                                    static_cast<unsigned long long>(QZM_ObjectBudget(maxSize))));
}

namespace {

bool DecodeReplyBody(QZ_TMemoryStream& buffer, QZ_TDataStream& packer, QZ_TAny& result,
                     std::uint32_t maxInflated) {
    if (packer.Peek() == kBoolTag) {
        bool success = false;
        packer >> success;
        if (success) {
            packer >> result;
            return true;
        }
        ReadFailureValue(packer, result);
        return false;
    }
    QZ_TString flags;
    packer >> flags;
    char const* const text = flags.c_str();
    bool const success = text[0] == '1';
    if (success && text[1] == '1') {
        QZ_TZipStream unzip(buffer, QZ_TZipStream::kDefaultBufferSize,
                            QZ_TZipStream::kMinimumBufferSize);
        CappedReader inflated(unzip, maxInflated);
        packer = inflated;
        try {
            packer >> result;
        } catch (...) {
            packer = buffer;
            throw;
        }
        packer = buffer;
    } else if (success) {
        packer >> result;
    } else {
        ReadFailureValue(packer, result);
    }
    return success;
}

}  // namespace

bool QZM_DecodeReply(QZ_TMemoryStream& buffer, QZ_TDataStream& packer, QZ_TAny& result,
                     std::uint32_t maxInflated) {
    return QZM_DecodeWithinBudget(packer, maxInflated, "reply", [&] {
        return DecodeReplyBody(buffer, packer, result, maxInflated);
    });
}

void QZM_RethrowReplyFailure(QZ_TAny& value) {
    QZ_IPackable& object = *value;
    auto* const exception = static_cast<QZ_EException*>(object.QZ_Cast("QZ_EException"));
    if (exception == nullptr) {
        QZ_THROW_MSG(QZ_EIllegalCast, "Failure reply without an exception");
    }
    exception->QZ_Throw();
    std::abort();  // every QZ_Throw throws
}

std::string QZM_BuildTunnelHead(QZM_TunnelHead const& head, std::uint32_t bodySize) {
    std::string text = "POST /cv/rpc/";
    text += head.service.Length() == 0 ? kQZM_LocatorService : head.service.c_str();
    text += " HTTP/1.1\r\nHost: ";
    text += head.host.c_str();
    text += "\r\nContent-Length: " + std::to_string(bodySize);
    text += "\r\nContent-Type: application/octet-stream\r\n";
    if (head.userAgent.Length() > 0) {
        text += "User-Agent: ";
        text += head.userAgent.c_str();
        text += "\r\n";
    }
    if (head.authorization) {
        text += head.authorization->first.c_str();
        text += ": ";
        text += head.authorization->second.c_str();
        text += "\r\n";
    }
    text += "Timeout: " + std::to_string(head.timeOut) + "\r\n\r\n";
    return text;
}

void QZM_WriteTunnelRequest(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                            QZ_TDataStream& packer, QZ_TDict const& request,
                            QZM_TunnelHead const& head) {
    QZM_WriteTunnelRequest(connection, buffer, packer, QZM_Call{&request}, head);
}

void QZM_WriteTunnelRequest(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                            QZ_TDataStream& packer, QZM_Call const& call,
                            QZM_TunnelHead const& head) {
    Reuse(buffer);
    packer = buffer;
    QZM_PackCall(packer, call);
    // One write for head and body: written apart, the body waits behind the head for the
    // server's delayed acknowledgement (tens of milliseconds a call) on an unbuffered socket.
    std::string message = QZM_BuildTunnelHead(head, buffer.Size());
    message.append(reinterpret_cast<char const*>(buffer.Data()), buffer.Size());
    connection.Write(message.data(), static_cast<std::uint32_t>(message.size()));
    connection.Flush();
}

std::uint32_t QZM_ReadTunnelResponse(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                                     QZ_TDataStream& packer, std::uint32_t maxSize) {
    QZ_TTextStream lines(connection);
    long long length = -1;
    int status = 0;
    // A peer that sends header lines without end holds the call no longer than this.
    std::size_t head = 0;
    for (;;) {
        std::string const line = lines.ReadLine(kMaxHeadLine).c_str();
        head += line.size() + 2;
        if (head > kQZM_MaxTunnelHead) {
            QZ_THROW_MSG(QZ_EException,
                         QZ_TString::Format("Response head exceeds %u bytes", kQZM_MaxTunnelHead));
        }
        if (line.empty()) {
            break;
        }
        std::size_t const colon = line.find(':');
        if (colon == std::string::npos) {
            status = ParseStatus(line);
            continue;
        }
        std::string const name = Trimmed(line.substr(0, colon));
        if (EqualsIgnoringCase(name, "Content-Length")) {
            length = ParseDecimal(Trimmed(line.substr(colon + 1)));
        }
    }
    if (length < 0) {
        QZ_THROW_MSG(QZ_EException, QZ_TString::Format("Invalid response size:%lld", length));
    }
    if (length > maxSize) {
        ThrowTooLarge(static_cast<std::uint64_t>(length), maxSize);
    }
    auto const size = static_cast<std::uint32_t>(length);
    ReadBody(lines, buffer, packer, size);
    if (status < 200 || status > 299) {
        std::string const body(reinterpret_cast<char const*>(buffer.Data()), size);
        QZ_THROW_MSG(QZ_EException,
                     QZ_TString::Format("Unexpected status code: %d\n%s", status, body.c_str()));
    }
    return size;
}
