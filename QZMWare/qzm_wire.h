// The bytes of the messaging protocol: request dictionaries, plain and compressed replies,
// direct frames with the server's greeting, and the head and response of a tunnelled call.
//
// Every function works on a caller's message buffer and a packing stream bound to it, so that a
// client or server reuses one buffer for all of its messages. Frame lengths and tunnel
// Content-Length values are checked against a cap before anything is sized from them.
#ifndef QZM_WIRE_H
#define QZM_WIRE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qz_eexception.h"
#include "qz_tdatastream.h"
#include "qz_tstring.h"

class QZ_IStream;
class QZ_TAny;
class QZ_TDict;
class QZ_TMemoryStream;

// Largest reply a client takes in by default (direct frame length or tunnel Content-Length).
inline constexpr std::uint32_t kQZM_DefaultMaxReplySize = 256u * 1024u * 1024u;
// Largest head of a tunnel response, line ends included.
inline constexpr std::uint32_t kQZM_MaxTunnelHead = 64u * 1024u;
// Largest request a server takes in.
inline constexpr std::uint32_t kQZM_MaxRequestSize = 20971520u;
// Name in greetings and request lines when a server or client has none; the locator's service.
inline constexpr char const* kQZM_LocatorService = "QZMD";
inline constexpr unsigned short kQZM_ProtocolMajor = 1;
inline constexpr unsigned short kQZM_ProtocolMinor = 0;

// What a message's decoding may make: one object per kQZM_BytesPerObject bytes of its size cap,
// never fewer than kQZM_MinObjects. An object decoded takes about a hundred bytes (a list node
// with its variant 116), so the objects of a message at its cap take about the cap's bytes
// again, where a message of one-byte entries would take a hundred times its size; texts and
// data blocks are single objects whose bytes the size cap bounds.
inline constexpr std::uint32_t kQZM_BytesPerObject = 128;
inline constexpr std::uint64_t kQZM_MinObjects = 65536;
std::uint64_t QZM_ObjectBudget(std::uint32_t maxSize);

// Raises QZ_EException "Decoded <what> exceeds maximum <what> size <maxSize>: more than <budget>
// objects".
[[noreturn]] void QZM_ThrowDecodedTooLarge(char const* what, std::uint32_t maxSize);

// Runs the decoding step with the packer's object budget set for a message of at most maxSize
// bytes (the previous budget is put back afterwards); a step that goes past the budget fails as
// QZM_ThrowDecodedTooLarge says, like a message above its size cap.
template <class Step>
decltype(auto) QZM_DecodeWithinBudget(QZ_TDataStream& packer, std::uint32_t maxSize,
                                      char const* what, Step&& step) {
    QZ_TDataStream::ObjectBudgetScope const budget(packer, QZM_ObjectBudget(maxSize));
    try {
        return step();
    } catch (QZ_EException const&) {
        if (packer.IsOverObjectBudget()) {
            QZM_ThrowDecodedTooLarge(what, maxSize);
        }
        throw;
    }
}

// Sizes the buffer to 4 (the length field) and positions the packer after it.
void QZM_BeginFrame(QZ_TMemoryStream& buffer, QZ_TDataStream& packer);
// Writes the body length into the first 4 bytes, big-endian.
void QZM_EndFrame(QZ_TMemoryStream& buffer);
// Sends the whole buffer and flushes.
void QZM_SendBuffer(QZ_IStream& connection, QZ_TMemoryStream const& buffer);

// What a client sends: a whole request dictionary, or a method with up to five arguments. The
// second travels as the bytes of the dictionary {"M": method, "P1": a1, ...} filled in that
// order with copies of the arguments, without such a dictionary being made: scalars and texts
// pack as they are, any other argument through a copy of its own (a copied dictionary orders
// its entries anew).
struct QZM_Call {
    static constexpr std::size_t kMaxArguments = 5;
    QZ_TDict const* request = nullptr;
    QZ_TString const* method = nullptr;
    std::array<QZ_TAny const*, kMaxArguments> arguments{};
    std::size_t count = 0;
};

// Packs the call's request dictionary at the packer's position.
void QZM_PackCall(QZ_TDataStream& packer, QZM_Call const& call);
// The call's request as a dictionary (copies of method and arguments for the second form).
QZ_TDict QZM_CallDictionary(QZM_Call const& call);

// Frames and sends the request dictionary.
void QZM_WriteDirectRequest(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                            QZ_TDataStream& packer, QZ_TDict const& request);
void QZM_WriteDirectRequest(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                            QZ_TDataStream& packer, QZM_Call const& call);

// Reads one frame into the buffer and positions the packer at the body's start. A length above
// maxSize raises QZ_EException "Reply size %u exceeds maximum reply size %u" before the buffer is
// sized. Returns the body size.
std::uint32_t QZM_ReadDirectFrame(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                                  QZ_TDataStream& packer, std::uint32_t maxSize);

// Bytes a frame read received past its frame on one connection, served first by the next frame
// read there; cleared whenever the connection changes. A sound server sends nothing unasked,
// but what a peer did send belongs to its stream: dropped or refused, the same bytes would read
// differently depending on how the network happened to cut them.
struct QZM_ReadAhead {
    std::vector<unsigned char> bytes;
    void Clear() { bytes.clear(); }
};

// As above, but takes the length and as much of the body as has arrived in one receive, into
// the buffer's room (64 KiB at most); the body starts at the buffer's position 4 then.
// Bytes past the frame go to readAhead. For a stream whose reader keeps its read-ahead between
// frames; the form without it reads no byte beyond its frame.
std::uint32_t QZM_ReadDirectFrame(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                                  QZ_TDataStream& packer, std::uint32_t maxSize,
                                  QZM_ReadAhead& readAhead);

struct QZM_Greeting {
    unsigned short major = 0;
    unsigned short minor = 0;
    QZ_TString service;
};

// Frames and sends a greeting naming the service ("QZMD" when empty).
void QZM_WriteGreeting(QZ_IStream& connection, QZ_TMemoryStream& buffer, QZ_TDataStream& packer,
                       QZ_TString const& service, unsigned short major = kQZM_ProtocolMajor,
                       unsigned short minor = kQZM_ProtocolMinor);
// Reads a greeting frame; a major version other than 1 raises QZM_EVersionConflict.
QZM_Greeting QZM_ReadGreeting(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                              QZ_TDataStream& packer, std::uint32_t maxSize);
QZM_Greeting QZM_ReadGreeting(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                              QZ_TDataStream& packer, std::uint32_t maxSize,
                              QZM_ReadAhead& readAhead);

// Reply bodies, packed at the packer's position.
void QZM_PackPlainReply(QZ_TDataStream& packer, bool success, QZ_TAny const& value);
void QZM_PackCompressedReply(QZ_TDataStream& packer, QZ_TAny const& result);

// Decodes a reply body from the packer's position into the result; true for success. A failure
// reply's object must be of a class derived from QZ_EException (anything else raises
// QZ_EWrongPackedType before an object is made). A compressed reply inflates to maxInflated
// bytes at most: past them inflating stops with QZ_EException "Inflated reply exceeds maximum
// reply size %u". Decoding makes QZM_ObjectBudget(maxInflated) objects at most, plain or
// compressed: past them it stops with "Decoded reply exceeds maximum reply size %u: ...".
bool QZM_DecodeReply(QZ_TMemoryStream& buffer, QZ_TDataStream& packer, QZ_TAny& result,
                     std::uint32_t maxInflated = kQZM_DefaultMaxReplySize);

// Throws the exception held in a failure reply's value with its exact class.
[[noreturn]] void QZM_RethrowReplyFailure(QZ_TAny& value);

struct QZM_TunnelHead {
    QZ_TString service;  // empty: "QZMD"
    QZ_TString host;
    QZ_TString userAgent;  // empty: no User-Agent line
    std::optional<std::pair<QZ_TString, QZ_TString>> authorization;
    int timeOut = 0;
};

// The head of a tunnelled request whose body has bodySize bytes, as UTF-8 bytes.
std::string QZM_BuildTunnelHead(QZM_TunnelHead const& head, std::uint32_t bodySize);

// Packs the request at position 0 of the cleared buffer, then sends head and body.
void QZM_WriteTunnelRequest(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                            QZ_TDataStream& packer, QZ_TDict const& request,
                            QZM_TunnelHead const& head);
void QZM_WriteTunnelRequest(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                            QZ_TDataStream& packer, QZM_Call const& call,
                            QZM_TunnelHead const& head);

// Reads the status line, the headers and the body into the buffer (packer at 0). A head (status
// line and headers) longer than kQZM_MaxTunnelHead bytes raises "Response head exceeds %u
// bytes" as soon as it passes the cap, no Content-Length raises "Invalid response size:-1", a
// length above maxSize raises the size-cap error, a status outside 200..299 "Unexpected status
// code: %d\n%s". Returns the body size.
std::uint32_t QZM_ReadTunnelResponse(QZ_IStream& connection, QZ_TMemoryStream& buffer,
                                     QZ_TDataStream& packer, std::uint32_t maxSize);

#endif
