#pragma once
// The client of the server's calibration-database service "QZCMS", which keeps read flags
// (clients that download), one write flag (a client that uploads) and one edit flag (a program
// that edits the database), and the record naming one flag holder.
//
// Holder dictionary, the wire form of a CMS_TFlagInfo in both directions: "Name", "Email",
// "HostName", "ApplicationName", "CreationTimestamp", "LastActiveTimestamp" (QZ_TString) and
// "FlagType" (32-bit int: 1 read, 2 write). Every key is present; a holder read back without one,
// or with another type, raises the object model's cast error.

#include <cstdint>

#include "qz_tdict.h"
#include "qz_tstring.h"
#include "qzm_tclient.h"

struct CMS_TFlagInfo {
    static constexpr std::int32_t kUnknown = -1;
    static constexpr std::int32_t kRead = 1;
    static constexpr std::int32_t kWrite = 2;

    // An empty lastActiveTimestamp takes the creation time's text.
    CMS_TFlagInfo(QZ_TString name, QZ_TString email, QZ_TString hostName,
                  QZ_TString applicationName, QZ_TString creationTimestamp,
                  QZ_TString lastActiveTimestamp, std::int32_t flagType);
    // From a holder dictionary; an empty creationTimestamp and a flagType of kUnknown are read
    // from the dictionary, anything else replaces its value.
    CMS_TFlagInfo(QZ_TDict const& holder, std::int32_t flagType,
                  QZ_TString const& creationTimestamp);

    // The holder dictionary, keys inserted in the order of the fields.
    QZ_TDict ToDict() const;

    QZ_TString Name;
    QZ_TString Email;
    QZ_TString HostName;
    QZ_TString ApplicationName;
    QZ_TString CreationTimestamp;
    QZ_TString LastActiveTimestamp;
    std::int32_t FlagType = kUnknown;
};

// Each call is one request with the client's default time-out; a failure is re-thrown as the
// exception class the service raised, without retries of the proxy's own. An answer of another
// class than the one given raises the object model's cast error.
class CMS_TProxy : public QZM_TClient {
  public:
    // A null or empty host is taken from the environment variable QZ_SERVER. Connects at once,
    // through the tunnel or the locator as the process-wide setting says, and raises what the
    // connection sequence raises; with no host at all it raises QZM_EServerNotFound rather
    // than reach whatever listens on this machine.
    explicit CMS_TProxy(char const* host);

    // "Result" (bool); when refused, "ExistingWriteFlag" (the writer's holder dictionary).
    QZ_TDict SetDatabaseReadFlag(QZ_TDict const& holder);
    // "Result" (bool); when refused, maybe "ExistingWriteFlag" and maybe "ExistingReadFlags"
    // (QZ_TArray of holder dictionaries).
    QZ_TDict SetDatabaseWriteFlag(QZ_TDict const& holder);
    bool RemoveDatabaseReadFlag(QZ_TDict const& holder);
    QZ_TDict RemoveDatabaseWriteFlag(QZ_TDict const& holder);
    bool KeepDatabaseFlagAlive(QZ_TDict const& holder);
    // "Result" (bool, true while an edit session is open); when true, "ExistingEditFlag".
    QZ_TDict IsDatabaseBeingEdited();
};
