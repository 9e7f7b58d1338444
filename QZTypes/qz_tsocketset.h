// A set of socket descriptors over which one thread waits for readiness. It is built with set
// algebra on sockets and sets; Wait waits with a time-out and Ready and HasFailed then tell,
// socket by socket, what the wait found.
//
// The set holds descriptors, not socket objects, and only descriptors 0 to 1023 (the size of
// the system's fd_set): others are ignored by every operation. Sockets leave a set before they
// are closed.
#ifndef QZ_TSOCKETSET_H
#define QZ_TSOCKETSET_H

#include <sys/select.h>

#include <cstdint>

#include "qz_tobject.h"

class QZ_TSocket;

struct SocketSet_TInfo {
    // Highest member + 1, 0 for an empty set.
    std::uint32_t count;
    fd_set members;
    // What the last Wait found among the members.
    fd_set readable;
    fd_set excepted;
};

// Adds every member of the second record to the first.
void QZ_AddSocketSetToSocketSet(void* into, void* from);

class QZ_TSocketSet : public QZ_TObject {
    QZ_CLASS(QZ_TSocketSet)

    QZ_TSocketSet();
    explicit QZ_TSocketSet(QZ_TSocket const& socket);
    // The other's members; no results.
    QZ_TSocketSet(QZ_TSocketSet const& other);
    // Adopts the record (ownership passes).
    explicit QZ_TSocketSet(void* record);
    ~QZ_TSocketSet() override;

    virtual QZ_TSocketSet operator+(QZ_TSocket const& socket) const;
    virtual QZ_TSocketSet operator-(QZ_TSocket const& socket) const;
    virtual QZ_TSocketSet operator+(QZ_TSocketSet const& other) const;
    virtual QZ_TSocketSet operator-(QZ_TSocketSet const& other) const;
    // Exactly that socket, no results.
    virtual QZ_TSocketSet& operator=(QZ_TSocket const& socket);
    virtual QZ_TSocketSet& operator=(QZ_TSocketSet const& other);
    virtual QZ_TSocketSet& operator+=(QZ_TSocket const& socket);
    virtual QZ_TSocketSet& operator-=(QZ_TSocket const& socket);
    virtual QZ_TSocketSet& operator+=(QZ_TSocketSet const& other);
    virtual QZ_TSocketSet& operator-=(QZ_TSocketSet const& other);
    // Forgets the results; the members stay.
    virtual QZ_TSocketSet& Reset();
    // Milliseconds, negative: until a member is readable or exceptional. A signal does not
    // lengthen the wait. True when a member was found; QZ_ECouldNotListenOnSocket on failure.
    virtual bool Wait(int ms);
    virtual bool Ready(QZ_TSocket const& socket) const;
    virtual bool HasFailed(QZ_TSocket const& socket) const;

    std::uint32_t Count() const { return mRecord->count; }
    bool Contains(QZ_TSocket const& socket) const;

  private:
    SocketSet_TInfo* mRecord;
};

#endif
