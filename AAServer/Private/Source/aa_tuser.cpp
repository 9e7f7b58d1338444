/*
 * Holds a user record that arrives from the server in packed form. QZ_Unpack fills the fields from
 * the stream, and the accessors interpret a few of them, such as the admin mark and the language.
 * Packing is refused, so records travel in one direction: they can be received, copied, moved and
 * printed, but not sent.
 */
#include "aa_tuser.h"

#include <ostream>
#include <utility>

#include "qz_eexception.h"
#include "qz_ipacking.h"

QZ_IMPLEMENT_CLASS(A_TUser, QZ_TObject, QZ_IPackable)

namespace {

constexpr char const* kThisFile = "AAServer/Private/Source/aa_tuser";
constexpr unsigned char kEndOfObject = 255;

}  // namespace

A_TUser::A_TUser() = default;
A_TUser::A_TUser(A_TUser const& other) = default;

// Texts are moved; times and the number are plain values.
A_TUser::A_TUser(A_TUser&& other) noexcept
    : QZ_TObject(other),
      mID(std::move(other.mID)),
      mType(std::move(other.mType)),
      mName(std::move(other.mName)),
      mCreated(other.mCreated),
      mEMail(std::move(other.mEMail)),
      mAdmin(std::move(other.mAdmin)),
      mDisplayName(std::move(other.mDisplayName)),
      mLastLogon(other.mLastLogon),
      mDescription(std::move(other.mDescription)),
      mLanguage(std::move(other.mLanguage)),
      mNumber(other.mNumber) {}

A_TUser& A_TUser::operator=(A_TUser const& other) = default;

A_TUser& A_TUser::operator=(A_TUser&& other) noexcept {
    mID = std::move(other.mID);
    mType = std::move(other.mType);
    mName = std::move(other.mName);
    mCreated = other.mCreated;
    mEMail = std::move(other.mEMail);
    mAdmin = std::move(other.mAdmin);
    mDisplayName = std::move(other.mDisplayName);
    mLastLogon = other.mLastLogon;
    mDescription = std::move(other.mDescription);
    mLanguage = std::move(other.mLanguage);
    mNumber = other.mNumber;
    return *this;
}

A_TUser::~A_TUser() = default;

bool A_TUser::isAdmin() const {
    // Exactly "Y" counts; an empty or lower-case mark means no administrator.
    return mAdmin == "Y";
}

void A_TUser::SetAdmin(bool admin) {
    mAdmin = admin ? "Y" : "N";
}

QZ_TString const& A_TUser::GetLanguage() const {
    // Allocated once and never freed, so the returned reference stays valid even while static
    // objects are being destroyed. Otherwise the reference points into this record and lives no
    // longer than it does.
    static QZ_TString const* const kDefaultLanguage = new QZ_TString("en");
    return mLanguage.Empty() ? *kDefaultLanguage : mLanguage;
}

void A_TUser::QZ_Pack(QZ_IPacking&) const {
    QZ_THROW_MSG(QZ_EException, "Not implemented");
}

// A later version appends values; they are skipped up to the end of the object, which the
// unpacker itself closes.
void A_TUser::QZ_Unpack(QZ_IUnpacking& source) {
    short version = 1;
    source >> version;
    // The order is that of the packed stream, not of the members: the number comes second.
    // Changing it would assign values to the wrong fields.
    source >> mID >> mNumber >> mType >> mName >> mCreated >> mEMail >> mAdmin >> mDisplayName >>
        mLastLogon >> mDescription >> mLanguage;
    if (version >= 2) {
        // Peek leaves the end mark in the stream for the unpacker to consume; reading it here
        // would upset whatever follows the object.
        while (source.Peek() != kEndOfObject) {
            source.SkipData();
        }
    }
}

std::ostream& A_TUser::PrintOn(std::ostream& out) const {
    auto const field = [&out](char const* label, QZ_IPrintable const& value) {
        out << label;
        value.PrintOn(out);
    };
    field("ID:", mID);
    field(" Name:", mName);
    field(" Type:", mType);
    field(" Created:", mCreated);
    field(" EMail:", mEMail);
    field(" Admin:", mAdmin);
    field(" DisplayName:", mDisplayName);
    field(" LastLogon:", mLastLogon);
    field(" Description:", mDescription);
    // Goes through the accessor, so a record without a language prints "en".
    field(" Language:", GetLanguage());
    return out;
}

QZ_IPackable* A_TUser::QZ_Clone(void*) const {
    return new A_TUser(*this);
}

QZ_IPackable* A_TUser::QZ_Move(void*) {
    // The new object takes over the texts; this record remains valid but should not be read for
    // its old values.
    return new A_TUser(std::move(*this));
}

bool A_TUser::QZ_IsIdent(QZ_IPackable const&) const {
    // No record is identical to another, not even to itself, so this cannot serve as a comparison.
    return false;
}
