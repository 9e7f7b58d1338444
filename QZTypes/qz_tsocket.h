// The library's TCP stream socket over IPv4, usable wherever a QZ_IStream is expected: reads
// receive from the connection and writes send to it. One class plays both roles, client
// (Connect by name or address) and server (Bind, Listen, Accept).
//
// Reads come in three modes: Blocking receives again and again until a read has its minimum,
// SingleReceive makes exactly one receive on a blocking descriptor, NonBlocking one receive on a
// non-blocking descriptor. A buffered socket holds every write until Flush, which sends the
// whole buffer, however many system calls the kernel needs to accept it.
//
// Every send loops until the kernel has accepted all bytes: a short send (a full send buffer, a
// signal arriving part way) never loses or repeats bytes. What the kernel did not accept before a
// failure or a time-out stays queued in the write buffer, so a later Flush sends exactly the rest.
//
// The process ignores SIGPIPE from the class's initialisation on, so a send to a closed
// connection is an exception, not the end of the process.
#ifndef QZ_TSOCKET_H
#define QZ_TSOCKET_H

#include <cstdint>

#include "qz_istream.h"
#include "qz_tobject.h"

class QZ_TString;

// The record behind every socket object, owned by exactly one socket.
struct Socket_TInfo {
    // A time-out that was not set through this record and must be asked of the system.
    static constexpr int kTimeOutUnknown = -2;

    std::int32_t descriptor = -1;
    bool bound = false;
    std::int32_t mode = 0;
    // The peer, host byte order; 0 until a Connect or Accept succeeds.
    std::uint32_t remoteAddress = 0;
    std::uint16_t remotePort = 0;
    // The last time-outs set, in milliseconds (-1: none). Linux rounds the kernel's value to its
    // scheduler tick, so the value asked for is kept here and reported back.
    int readTimeOut = -1;
    int writeTimeOut = -1;
    // The read time-out the descriptor holds (kTimeOutUnknown: not known), for a socket that
    // defers its read time-outs.
    int appliedReadTimeOut = -1;
};

// A new IPv4 stream socket, blocking, keep-alive on (QZ_ECouldNotCreateSocket).
Socket_TInfo* QZ_CreateSocket();
// A duplicate descriptor of the same connection with the same record values.
Socket_TInfo* QZ_CreateSocket(Socket_TInfo* other);
// Receives at least min and at most max bytes (see QZ_TSocket::TMode); returns 0 without
// receiving when min is 0 or above max. QZ_ECouldNotReadFromSocket on a failure, a time-out or
// the end of the connection.
std::uint32_t QZ_ReadSocket(void* record, void* buffer, std::uint32_t min, std::uint32_t max);
// Sends until every byte is accepted; returns count, or fewer when the send timed out (or would
// block) after part of the bytes went. QZ_ECouldNotWriteToSocket when nothing could be sent.
int QZ_WriteSocket(void* record, void const* buffer, std::uint32_t count);

class QZ_TSocket : public QZ_TObject, public virtual QZ_IStream {
    QZ_CLASS(QZ_TSocket)

    enum TMode : std::int32_t { Blocking = 0, SingleReceive = 1, NonBlocking = 2 };

    // Makes the process ignore SIGPIPE.
    static bool QZ_Initialize();

    QZ_TSocket();
    // Adopts the record (ownership passes).
    explicit QZ_TSocket(void* record);
    // A duplicate descriptor of the other's connection. The copy starts with an empty write
    // buffer: bytes waiting in the other's buffer are the other's to send.
    QZ_TSocket(QZ_TSocket const& other);
    ~QZ_TSocket() override;

    // Flushes, then becomes a duplicate of the other's connection (with an empty buffer).
    virtual QZ_TSocket& operator=(QZ_TSocket const& other);
    // Flushes, then becomes a fresh unconnected, unbuffered socket in mode Blocking.
    virtual QZ_TSocket& Reset();

    // Local addresses to bind to, host byte order.
    static constexpr unsigned int kLoopbackAddress = 0x7F000001u;
    static constexpr unsigned int kAnyAddress = 0;

    // Binds to the port on the loopback interface unless the caller names another local address
    // (kAnyAddress: every one); a listener is not reachable from other machines by accident.
    virtual QZ_TSocket& Bind(unsigned short port, bool reuse,
                             unsigned int address = kLoopbackAddress);
    virtual QZ_TSocket& Listen(unsigned int backlog);
    // Host name (empty: "localhost") and port; false on every failure.
    virtual bool Connect(QZ_TString const& host, unsigned short port);
    // IPv4 address in host byte order.
    virtual bool Connect(unsigned int address, unsigned short port);
    virtual QZ_TSocket Accept();
    virtual unsigned int RemoteHost() const;
    virtual unsigned short RemotePort() const;

    // One receive that leaves the bytes waiting; 0 at the end of the connection.
    virtual int RawPeek(void* buffer, unsigned int count);
    virtual unsigned int RawRead(void* buffer, unsigned int count);
    virtual int RawWrite(void const* buffer, unsigned int count);

    virtual TMode Mode() const;
    // Returns the previous mode.
    virtual TMode SetMode(TMode mode);
    virtual bool Buffered() const;
    // Flushes first when the flag changes; returns the previous flag.
    virtual bool SetBuffered(bool buffered);
    // Milliseconds; -1 for none. A setting of 0 is the shortest time-out there is.
    virtual int ReadTimeOut() const;
    // Returns the previous value; a negative value means no time-out.
    virtual int SetReadTimeOut(int ms);
    // Deferred, a read time-out reaches the system only when this object's own reads, accepts
    // or FileDescriptor need it, and not at all when the system holds it already: a caller that
    // sets a time-out around every exchange and puts the old one back then costs no system
    // call. Off by default; only for sockets whose reads all go through this class (not for the
    // TLS socket, whose reads go through the TLS library).
    void SetReadTimeOutDeferred(bool deferred);
    virtual int WriteTimeOut() const;
    virtual int SetWriteTimeOut(int ms);
    // The local address (host byte order) and port; 0 on failure.
    virtual unsigned int Host() const;
    virtual unsigned short Port() const;

    // Bytes are waiting to be received.
    virtual bool Ready() const;
    // No descriptor, an error on it, or a peer that has closed the connection.
    virtual bool HasFailed() const;

    // Closes the descriptor; bytes waiting in the write buffer stay there.
    bool Close() override;
    bool Flush() override;
    bool Readable() const override;
    bool Writable() const override;
    std::uint32_t Available() const override;
    unsigned char Read() override;
    QZ_IStream& Read(void* buffer, std::uint32_t count) override;
    std::uint32_t Read(void* buffer, std::uint32_t min, std::uint32_t max) override;
    bool Skip(std::uint32_t count) override;
    QZ_IStream& Write(unsigned char byte) override;
    QZ_IStream& Write(void const* buffer, std::uint32_t count) override;

    // Returns true whatever the system did.
    virtual bool EnableKeepAlive(bool on);

    int FileDescriptor() const;
    // Bytes waiting in the write buffer and its allocated size.
    std::uint32_t PendingOutput() const { return mWriteCount; }
    std::uint32_t BufferCapacity() const { return mWriteCapacity; }

    // This machine's name, cut before its first '.' in the short form.
    static QZ_TString HostName(bool shortForm);
    // The canonical name of the host, "localhost" when it has none.
    static QZ_TString AbsoluteDomainName(QZ_TString const& host);
    static int GetLastError();

  protected:
    Socket_TInfo* Info() const { return mInfo; }
    // Accepts one connection and hands out its new record (QZ_ENoConnectionForAccept).
    Socket_TInfo* AcceptRecord();

  private:
    void ReleaseBuffer();
    void CloseRecord();
    void TakeBufferStateOf(QZ_TSocket const& other);
    // Hands a deferred read time-out to the system.
    void ApplyReadTimeOut() const;

    bool mBuffered = false;
    bool mDeferReadTimeOut = false;
    unsigned char* mWriteBuffer = nullptr;
    std::uint32_t mWriteCapacity = 0;
    std::uint32_t mWriteCount = 0;
    Socket_TInfo* mInfo = nullptr;
};

#endif
