// User information from the password database and the login name.
//
// Packed body (class code 68): user id, domain, full name and description as four strings,
// nothing before or after them.
#include "qz_tuserinfo.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <vector>

#include "qz_ipacking.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"

namespace {

constexpr char const* kNobody = "nobody";
constexpr char const* kUndefinedAccount = "Undefined Account";
constexpr char const* kUnknownUnix = "unknown-unix";
// CurrentUser stores this as the domain whether or not a login name is found; the host name is not
// asked for.
constexpr char const* kUnknownMac = "unknown-mac";

// The account name and comment field of a user id; false when the database has no entry.
// getpwuid_r keeps concurrent lookups apart (getpwuid hands out one shared record).
bool LookUp(uid_t uid, QZ_TString& name, QZ_TString& comment) {
    long const hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit. The size is only a first guess, since the
    // loop enlarges it.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int const rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // A record too long for the buffer doubles it and tries again: 1024 grows to 1048576 in
        // ten steps, and ERANGE at that size counts as a failure.
        if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A missing user is not an error for getpwuid_r: it returns 0 and leaves found null, so
        // both are tested.
        if (rc != 0 || found == nullptr) {
            errno = 0;
            return false;
        }
        // The fields of entry point into buffer, so the strings are made before it is released.
        name = QZ_TString(entry.pw_name);
        comment = QZ_TString(entry.pw_gecos);
        return true;
    }
}

// The host name as gethostname gives it, at most 255 bytes; "unknown-unix" when it fails.
QZ_TString MachineName() {
    // The last zero byte lies beyond the 255 passed on, so the text is terminated even if
    // gethostname cuts a long name without a final zero.
    char buffer[256] = {};
    if (gethostname(buffer, 255) != 0) {
        errno = 0;
        return QZ_TString(kUnknownUnix);
    }
    return QZ_TString(buffer, 255);
}

}  // namespace

QZ_IMPLEMENT_CLASS_HOOK(QZ_TUserInfo, QZ_TObject, QZ_IHashable, QZ_IHumanReadable, QZ_IPrintable)

bool QZ_TUserInfo::QZ_Initialize() {
    QZ_TDataStream::RegisterSpecificType(kPackCode, QZ_TUserInfo::QZ_ClassObject());
    return true;
}

QZ_TUserInfo::QZ_TUserInfo() = default;

QZ_TUserInfo::QZ_TUserInfo(unsigned int uid) {
    QZ_TString name, comment;
    if (LookUp(static_cast<uid_t>(uid), name, comment)) {
        mUserID = std::move(name);
        // The comment field serves whole as both full name and description; it is copied here
        // first because the next line moves it away.
        mFullName = comment;
        mDescription = std::move(comment);
    } else {
        mUserID = kNobody;
        mFullName = kUndefinedAccount;
        mDescription = kUndefinedAccount;
    }
    // Set after both branches, so an unknown id also gets the machine name as its domain.
    mDomain = MachineName();
}

// Full name and description stay empty; equality and hash value do not look at them.
QZ_TUserInfo::QZ_TUserInfo(QZ_TString const& userID, QZ_TString const& domain)
    : mUserID(userID), mDomain(domain) {}

// The bases are built fresh and only the four strings carry over. A new field has to be added here
// and in the move constructor, both assignments, QZ_Pack and QZ_Unpack.
QZ_TUserInfo::QZ_TUserInfo(QZ_TUserInfo const& other)
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IHashable(),
      QZ_IHumanReadable(),
      QZ_IPrintable(),
      QZ_TObject(),
      mUserID(other.mUserID),
      mDomain(other.mDomain),
      mFullName(other.mFullName),
      mDescription(other.mDescription) {}

QZ_TUserInfo::QZ_TUserInfo(QZ_TUserInfo&& other) noexcept
    : QZ_IInterface(),
      QZ_IPackable(),
      QZ_IHashable(),
      QZ_IHumanReadable(),
      QZ_IPrintable(),
      QZ_TObject(),
      mUserID(std::move(other.mUserID)),
      mDomain(std::move(other.mDomain)),
      mFullName(std::move(other.mFullName)),
      mDescription(std::move(other.mDescription)) {}

QZ_TUserInfo::~QZ_TUserInfo() = default;

QZ_TUserInfo QZ_TUserInfo::CurrentUser() {
    QZ_TUserInfo user;
    char login[256] = {};
    // getlogin fails without a controlling terminal (services, containers): then the account
    // is the undefined one.
    if (getlogin_r(login, sizeof login) == 0 && login[0] != '\0') {
        // The login name doubles as the full name and the description stays empty, since the
        // password database is not read here.
        user.mUserID = QZ_TString(login);
        user.mFullName = user.mUserID;
    } else {
        errno = 0;
        user.mUserID = kNobody;
        user.mFullName = kUndefinedAccount;
        user.mDescription = kUndefinedAccount;
    }
    user.mDomain = kUnknownMac;
    return user;
}

QZ_TUserInfo& QZ_TUserInfo::operator=(QZ_TUserInfo const& other) {
    if (&other != this) {
        mUserID = other.mUserID;
        mDomain = other.mDomain;
        mFullName = other.mFullName;
        mDescription = other.mDescription;
    }
    return *this;
}

QZ_TUserInfo& QZ_TUserInfo::operator=(QZ_TUserInfo&& other) noexcept {
    if (&other != this) {
        mUserID = std::move(other.mUserID);
        mDomain = std::move(other.mDomain);
        mFullName = std::move(other.mFullName);
        mDescription = std::move(other.mDescription);
    }
    return *this;
}

// Acts only on an empty domain and looks nothing up: full name and description are overwritten
// with the fallback text. The domain is then set, so a second call changes nothing, but equality
// and hash value change with it.
QZ_TUserInfo& QZ_TUserInfo::GetMoreInfo() {
    if (mDomain.Empty()) {
        mFullName = kUndefinedAccount;
        mDescription = kUndefinedAccount;
        mDomain = kUnknownUnix;
    }
    return *this;
}

QZ_TString const& QZ_TUserInfo::UserID() const {
    return mUserID;
}
QZ_TString const& QZ_TUserInfo::Domain() const {
    return mDomain;
}
QZ_TString const& QZ_TUserInfo::FullName() const {
    return mFullName;
}
QZ_TString const& QZ_TUserInfo::Description() const {
    return mDescription;
}

bool QZ_TUserInfo::operator==(QZ_TUserInfo const& other) const {
    return mUserID == other.mUserID && mDomain == other.mDomain;
}

void QZ_TUserInfo::QZ_Pack(QZ_IPacking& sink) const {
    // This order is the packed format, and QZ_Unpack has to read the strings in the same one.
    sink << mUserID << mDomain << mFullName << mDescription;
}

void QZ_TUserInfo::QZ_Unpack(QZ_IUnpacking& source) {
    source >> mUserID >> mDomain >> mFullName >> mDescription;
}

QZ_IPackable* QZ_TUserInfo::QZ_Clone(void*) const {
    return new QZ_TUserInfo(*this);
}

QZ_IPackable* QZ_TUserInfo::QZ_Move(void*) {
    return new QZ_TUserInfo(std::move(*this));
}

bool QZ_TUserInfo::QZ_IsIdent(QZ_IPackable const& other) const {
    auto const* user = QZ_CastTo<QZ_TUserInfo>(&other);
    return user != nullptr && *this == *user;
}

std::uint32_t QZ_TUserInfo::QZ_HashValue(std::uint32_t seed) const {
    // Built from the two fields that operator== compares, so equal users hash alike; a change to
    // one needs the same change to the other.
    return mUserID.QZ_HashValue(seed) + mDomain.QZ_HashValue(seed);
}

void QZ_TUserInfo::WriteTo(QZ_THumanReadableStream& stream) const {
    stream << (mDomain.Empty() ? mUserID : mUserID + "@" + mDomain);
}

bool QZ_TUserInfo::ReadFrom(QZ_THumanReadableStream& stream) {
    QZ_TString text;
    stream >> text;
    // Splits at the first "@": "ann@h@x" gives user id "ann" and domain "h@x", and text without
    // "@" leaves the domain empty. Assigning a new object also clears full name and description.
    int const at = text.Find('@');
    *this = at < 0 ? QZ_TUserInfo(text, QZ_TString())
                   : QZ_TUserInfo(text.Substring(0, at), text.Substring(at + 1));
    return false;
}

bool QZ_TUserInfo::QZ_HRMultiLine() const {
    return false;
}

// Prints the same form as WriteTo, with the "@" left out when the domain is empty.
std::ostream& QZ_TUserInfo::PrintOn(std::ostream& out) const {
    mUserID.PrintOn(out);
    if (!mDomain.Empty()) {
        out << "@";
        mDomain.PrintOn(out);
    }
    return out;
}
