/*
 * Client side of the database flag calls: each proxy method sends its own name and, where there is
 * one, a dictionary to the server through RPC, then unpacks the untyped answer as a dictionary or
 * a bool. CMS_TFlagInfo turns such dictionaries into named fields and back. The connection is made
 * in the proxy's constructor, so a proxy that exists has already been through Connect.
 */
#include "cs_cmsproxy.h"

#include <cstdlib>
#include <utility>

#include "qz_eexception.h"
#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qzm_exceptions.h"

namespace {

constexpr char const* kThisFile = "CorvaneSyncer/cs_cmsproxy";

// Gives a reference, not a copy, so the holder must outlive its use; the constructor below copies
// from it at once.
QZ_TString const& Text(QZ_TDict const& holder, char const* key) {
    return QZ_DynamicCastTo<QZ_TString>(holder[key]);
}

std::int32_t Int32(QZ_TAny const& value) {
    // DynamicCast yields an untyped pointer, so the type name in the string and the type in the
    // cast must be changed together.
    return *static_cast<std::int32_t const*>(value.DynamicCast("QZ_TInt32"));
}

bool Bool(QZ_TAny const& value) {
    return *static_cast<bool const*>(value.DynamicCast("QZ_TBool"));
}

QZ_TDict Dict(QZ_TAny const& value) {
    return QZ_DynamicCastTo<QZ_TDict>(value);
}

// A null and an empty host mean the same: fall back to QZ_SERVER. With host "" and QZ_SERVER set
// to "cms1" the result is "cms1"; an empty variable counts as unset and raises.
QZ_TString HostOrServer(char const* host) {
    if (host != nullptr && *host != '\0') {
        return QZ_TString(host);
    }
    char const* const server = std::getenv("QZ_SERVER");
    if (server == nullptr || *server == '\0') {
        QZ_THROW_MSG(QZM_EServerNotFound, "QZCMS: no host given and QZ_SERVER is not set");
    }
    return QZ_TString(server);
}

}  // namespace

// --- CMS_TFlagInfo -----------------------------------------------------------------------------

CMS_TFlagInfo::CMS_TFlagInfo(QZ_TString name, QZ_TString email, QZ_TString hostName,
                             QZ_TString applicationName, QZ_TString creationTimestamp,
                             QZ_TString lastActiveTimestamp, std::int32_t flagType)
    : Name(std::move(name)),
      Email(std::move(email)),
      HostName(std::move(hostName)),
      ApplicationName(std::move(applicationName)),
      CreationTimestamp(std::move(creationTimestamp)),
      LastActiveTimestamp(lastActiveTimestamp.Length() == 0 ? CreationTimestamp
                                                            : std::move(lastActiveTimestamp)),
      FlagType(flagType) {}

// The arguments override the dictionary: an empty creationTimestamp takes the stored one, and
// kUnknown takes the stored "FlagType". With any other flagType that key is not read.
CMS_TFlagInfo::CMS_TFlagInfo(QZ_TDict const& holder, std::int32_t flagType,
                             QZ_TString const& creationTimestamp)
    : Name(Text(holder, "Name")),
      Email(Text(holder, "Email")),
      HostName(Text(holder, "HostName")),
      ApplicationName(Text(holder, "ApplicationName")),
      CreationTimestamp(creationTimestamp.Length() == 0 ? Text(holder, "CreationTimestamp")
                                                        : creationTimestamp),
      LastActiveTimestamp(Text(holder, "LastActiveTimestamp")),
      FlagType(flagType == kUnknown ? Int32(holder["FlagType"]) : flagType) {}

// Uses the same keys as the constructor above, so the result can be read back with kUnknown and an
// empty timestamp. Rename a key in both places.
QZ_TDict CMS_TFlagInfo::ToDict() const {
    QZ_TDict holder;
    holder.Add("Name", QZ_TAny(Name));
    holder.Add("Email", QZ_TAny(Email));
    holder.Add("HostName", QZ_TAny(HostName));
    holder.Add("ApplicationName", QZ_TAny(ApplicationName));
    holder.Add("CreationTimestamp", QZ_TAny(CreationTimestamp));
    holder.Add("LastActiveTimestamp", QZ_TAny(LastActiveTimestamp));
    holder.Add("FlagType", QZ_TAny(FlagType));
    return holder;
}

// --- CMS_TProxy --------------------------------------------------------------------------------

CMS_TProxy::CMS_TProxy(char const* host) {
    // The host is settled first, so without one the constructor raises before any connection is
    // tried.
    Connect(HostOrServer(host), QZ_TString("QZCMS"), 0, 0);
}

QZ_TDict CMS_TProxy::SetDatabaseReadFlag(QZ_TDict const& holder) {
    return Dict(RPC(QZ_TString("SetDatabaseReadFlag"), QZ_TAny(holder)));
}

QZ_TDict CMS_TProxy::SetDatabaseWriteFlag(QZ_TDict const& holder) {
    return Dict(RPC(QZ_TString("SetDatabaseWriteFlag"), QZ_TAny(holder)));
}

// Answers with a bare bool, whereas removing a write flag answers with a dictionary; the unpacking
// helper must fit what the server sends for that name.
bool CMS_TProxy::RemoveDatabaseReadFlag(QZ_TDict const& holder) {
    return Bool(RPC(QZ_TString("RemoveDatabaseReadFlag"), QZ_TAny(holder)));
}

QZ_TDict CMS_TProxy::RemoveDatabaseWriteFlag(QZ_TDict const& holder) {
    return Dict(RPC(QZ_TString("RemoveDatabaseWriteFlag"), QZ_TAny(holder)));
}

bool CMS_TProxy::KeepDatabaseFlagAlive(QZ_TDict const& holder) {
    return Bool(RPC(QZ_TString("KeepDatabaseFlagAlive"), QZ_TAny(holder)));
}

QZ_TDict CMS_TProxy::IsDatabaseBeingEdited() {
    // The one call sent without an argument.
    return Dict(RPC(QZ_TString("IsDatabaseBeingEdited")));
}
