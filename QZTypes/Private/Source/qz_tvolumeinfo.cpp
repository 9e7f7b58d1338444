// Volume information, looked up among the mounted volumes in the mount table's order.
//
// Packed body (no class code: a packed volume travels in the type-id form): type and state as
// one unsigned byte each, size and free bytes as doubles, then name, serial and file system as
// strings.
//
// Text form, one item per line: the type word (UNKNOWN, FIXED, REMOVABLE, NETWORK; nothing for
// a larger code), the state word (LOADED, else EJECTED), "free / size", and only for a loaded
// volume the name, serial and file system as quoted strings.
#include "qz_tvolumeinfo.h"

#include <string>

#include "qz_exceptions.h"
#include "qz_ipacking.h"
#include "qz_tclass.h"
#include "qz_thumanreadablestream.h"
#include "qz_turl.h"
#include "qz_volumes.h"

namespace {

// Describes one mounted volume as a snapshot: assigning a URL or a name looks the volume up once
// and fills the fields, and the accessors then return what was found without asking the system
// again. A URL is turned into its local path and goes through the same name lookup, and the
// constructors reuse these assignments. Each lookup starts from Reset, so an object whose lookup
// found nothing reads as unknown, ejected and empty. The fields also travel in a packed and a text
// form, where writer and reader must keep the same order.
constexpr char const* kTypeWords[] = {"UNKNOWN", "FIXED", "REMOVABLE", "NETWORK"};

// The text a volume name is matched with: cut before a ":" that is not the first unit.
QZ_TString VolumeNameOf(QZ_TString const& text) {
    // "Data:Docs:a.txt" has its first colon at 4 and gives "Data"; ":Docs" has it at 0 and is kept
    // whole, since cutting there would leave an empty name.
    int const colon = text.Find(':');
    return colon >= 1 ? text.Substring(0, colon) : text;
}

// On success name holds the converted label, which the caller moves into mName. It is written
// before the comparison, so it means nothing when the result is false.
bool SameName(std::string const& volumeName, QZ_TString const& wanted, QZ_TString& name) {
    try {
        name = QZ_TString(volumeName.c_str(), QZ_TString::kNoLimit);
    } catch (QZ_EIllegalUTF8Character const&) {
        return false;  // a label that is no UTF-8 cannot be the name asked for
    }
    return name.CompareWith(wanted, true) == 0;
}

}  // namespace

QZ_IMPLEMENT_CLASS(QZ_TVolumeInfo, QZ_TObject, QZ_IPackable, QZ_IHumanReadable)

QZ_TVolumeInfo::QZ_TVolumeInfo() = default;

QZ_TVolumeInfo::QZ_TVolumeInfo(QZ_TURL const& url) {
    *this = url;
}

QZ_TVolumeInfo::QZ_TVolumeInfo(QZ_TString const& name) {
    *this = name;
}

// The fields start from their defaults and are then filled by the copy assignment, so a new field
// has to be added there or copies and clones will lack it.
QZ_TVolumeInfo::QZ_TVolumeInfo(QZ_TVolumeInfo const& other)
    : QZ_IInterface(), QZ_IPackable(), QZ_IHumanReadable(), QZ_TObject() {
    *this = other;
}

QZ_TVolumeInfo::~QZ_TVolumeInfo() = default;

// Puts every field back, so that a failed lookup cannot leave values from the volume described
// before.
void QZ_TVolumeInfo::Reset() {
    mType = kUnknown;
    mState = kEjected;
    mSize = 0;
    mAvailable = 0;
    mName = QZ_TString();
    mSerial = QZ_TString();
    mFileSystem = QZ_TString();
}

QZ_TVolumeInfo& QZ_TVolumeInfo::operator=(QZ_TURL const& url) {
    QZ_TString path;
    try {
        path = url.LocalName();
    } catch (QZ_ENotALocalURL const&) {
        // A URL without a local name is not an error for the caller: the object ends up in the
        // same state as after a search without a match.
        Reset();
        return *this;
    }
    return *this = path;
}

QZ_TVolumeInfo& QZ_TVolumeInfo::operator=(QZ_TString const& text) {
    // Must be taken before Reset: text may be a reference to this object's own mName, as in info =
    // info.Name(), and Reset would empty it before the search.
    QZ_TString const wanted = VolumeNameOf(text);
    Reset();
    // The first volume with a matching name wins and ends the loop. The element is not const
    // because ReadVolumeSizes works on the entry itself.
    for (qz_platform::VolumeFacts& volume : qz_platform::ListVolumes()) {
        QZ_TString name;
        if (!SameName(volume.name, wanted, name)) {
            continue;
        }
        qz_platform::FileSystemId const fs = volume.fileSystem;
        mState = kLoaded;
        switch (fs.id) {
            case qz_platform::kFsLocal:
                // The hardware lock flag decides between the two local types: set gives
                // kRemovable, clear gives kFixed.
                mType =
                    (volume.flags & qz_platform::kVolumeHardwareLocked) != 0 ? kRemovable : kFixed;
                // A local volume with any other signature keeps the empty file system name that
                // Reset left.
                if (fs.signature == qz_platform::kSigHFS) {
                    mFileSystem = "HFS";
                } else if (fs.signature == qz_platform::kSigHFSPlus) {
                    mFileSystem = "HFS+";
                }
                break;
            case qz_platform::kFsOptical:
                mType = kRemovable;
                mFileSystem = "ISO9660";
                break;
            case qz_platform::kFsNetwork:
                mType = kNetwork;
                mFileSystem = "AppleShare";
                break;
            default:
                // A file system id outside the three known ones takes back the kLoaded set above.
                // Name and sizes are still filled in below, so an ejected state does not imply an
                // empty name.
                mType = kUnknown;
                mState = kEjected;
                break;
        }
        // Called for the matching volume alone and before totalBytes and freeBytes are copied out
        // of the entry.
        qz_platform::ReadVolumeSizes(volume);
        mName = std::move(name);
        mSize = static_cast<double>(volume.totalBytes);
        mAvailable = static_cast<double>(volume.freeBytes);
        break;
    }
    return *this;
}

QZ_TVolumeInfo& QZ_TVolumeInfo::operator=(QZ_TVolumeInfo const& other) {
    if (&other != this) {
        mType = other.mType;
        mState = other.mState;
        mSize = other.mSize;
        mAvailable = other.mAvailable;
        mName = other.mName;
        mSerial = other.mSerial;
        mFileSystem = other.mFileSystem;
    }
    return *this;
}

// Free bytes are left out on purpose of identity: two snapshots of one volume that differ only in
// mAvailable are equal, and QZ_IsIdent inherits that.
bool QZ_TVolumeInfo::operator==(QZ_TVolumeInfo const& other) const {
    return mType == other.mType && mState == other.mState && mSize == other.mSize &&
           mName == other.mName && mSerial == other.mSerial && mFileSystem == other.mFileSystem;
}

std::uint32_t QZ_TVolumeInfo::Type() const {
    return mType;
}
std::uint32_t QZ_TVolumeInfo::State() const {
    return mState;
}
double QZ_TVolumeInfo::Size() const {
    return mSize;
}
double QZ_TVolumeInfo::Available() const {
    return mAvailable;
}
QZ_TString const& QZ_TVolumeInfo::Name() const {
    return mName;
}
QZ_TString const& QZ_TVolumeInfo::Serial() const {
    return mSerial;
}
QZ_TString const& QZ_TVolumeInfo::FileSystem() const {
    return mFileSystem;
}

// Type and state are narrowed to one byte, so codes must stay within 0 to 255. The order here is
// the wire order that QZ_Unpack repeats.
void QZ_TVolumeInfo::QZ_Pack(QZ_IPacking& sink) const {
    sink << static_cast<unsigned char>(mType) << static_cast<unsigned char>(mState) << mSize
         << mAvailable << mName << mSerial << mFileSystem;
}

void QZ_TVolumeInfo::QZ_Unpack(QZ_IUnpacking& source) {
    // The codes are one byte each on the wire, so they are extracted into byte variables and
    // widened afterwards. They are not range-checked, which is why WriteTo tests the type before
    // using it as an index.
    unsigned char type = 0;
    unsigned char state = 0;
    source >> type >> state >> mSize >> mAvailable >> mName >> mSerial >> mFileSystem;
    mType = type;
    mState = state;
}

QZ_IPackable* QZ_TVolumeInfo::QZ_Clone(void*) const {
    return new QZ_TVolumeInfo(*this);
}

bool QZ_TVolumeInfo::QZ_IsIdent(QZ_IPackable const& other) const {
    // An object of another class gives a null pointer here and counts as different instead of
    // raising an error.
    auto const* volume = QZ_CastTo<QZ_TVolumeInfo>(&other);
    return volume != nullptr && *this == *volume;
}

void QZ_TVolumeInfo::WriteTo(QZ_THumanReadableStream& stream) const {
    // kNetwork is the last index of kTypeWords. A new type code needs a word in the table and a
    // new bound both here and in ReadFrom.
    if (mType <= kNetwork) {
        stream.WriteTokens(kTypeWords[mType]);
        stream << cr;
    }
    // Any state other than kLoaded, including an unpacked code with no name of its own, is written
    // as EJECTED and without the three strings.
    stream.WriteTokens(mState == kLoaded ? "LOADED" : "EJECTED");
    stream << cr << mAvailable;
    stream.WriteTokens(" / ");
    stream << mSize << cr;
    if (mState == kLoaded) {
        stream << mName << cr << mSerial << cr << mFileSystem << cr;
    }
}

bool QZ_TVolumeInfo::ReadFrom(QZ_THumanReadableStream& stream) {
    QZ_TString const type = stream.ReadToken(QZ_THumanReadableStream::sWhiteSpace);
    std::uint32_t code = 0;
    // The bound is tested before the table is indexed. "REMOVABLE" fails at 0 and 1 and stops at
    // 2; an unknown word runs on to 4, one past kNetwork, which is the sign of no match.
    while (code <= kNetwork && !(type == kTypeWords[code])) {
        ++code;
    }
    if (code > kNetwork) {
        stream.SyntaxError();
    }
    mType = code;
    QZ_TString const state = stream.ReadToken(QZ_THumanReadableStream::sWhiteSpace);
    if (state == "LOADED") {
        mState = kLoaded;
    } else if (state == "EJECTED") {
        mState = kEjected;
    } else {
        stream.SyntaxError();
    }
    stream >> mAvailable;
    // WriteTo puts a space on both sides of the slash; the one before it has to be consumed here,
    // because the next read takes exactly one character.
    stream.ReadSpan(QZ_THumanReadableStream::sWhiteSpace);
    if (stream.Read() != '/') {
        stream.SyntaxError();
    }
    stream >> mSize;
    // The state word read above decides whether strings follow, matching the condition in WriteTo.
    // Reading them for an ejected volume would eat into whatever comes next in the stream.
    if (mState == kLoaded) {
        stream >> mName >> mSerial >> mFileSystem;
    }
    return false;
}
