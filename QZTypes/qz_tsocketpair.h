// Two connected local stream sockets: what is written to one end is read from the other, so two
// threads or two parts of one process talk through ordinary socket streams. The ends live and
// close with the pair.
#ifndef QZ_TSOCKETPAIR_H
#define QZ_TSOCKETPAIR_H

#include <memory>

#include "qz_tobject.h"

class QZ_TSocket;
struct Socket_TInfo;

// Makes the two records of a connected AF_UNIX pair (QZ_ECouldNotCreateSocket).
void QZ_CreateSocketPair(Socket_TInfo*& first, Socket_TInfo*& second);

class QZ_TSocketPair : public QZ_TObject {
    QZ_CLASS(QZ_TSocketPair)

    QZ_TSocketPair();
    QZ_TSocketPair(QZ_TSocketPair const&) = delete;
    QZ_TSocketPair& operator=(QZ_TSocketPair const&) = delete;
    ~QZ_TSocketPair() override;

    // Below 1: end 0; otherwise end 1.
    virtual QZ_TSocket& operator[](int index);

  private:
    std::unique_ptr<QZ_TSocket> mEnds[2];
};

#endif
