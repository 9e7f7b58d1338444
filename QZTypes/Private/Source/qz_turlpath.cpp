// Path and parameter operations of the URL value: parent and child, base plus relative
// reference, the relative reference between two URLs, ancestry, the parts of the last path
// segment, and the query parameters as a dictionary.
//
// Query text: pieces separated by "&", each name "=" value or a bare name, both percent-encoded
// (HexEncodeParams on writing, HexDecode on reading). Rebuilding the query from a dictionary
// follows the dictionary's iteration order.
#include <vector>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tdict.h"
#include "qz_titerator.h"
#include "qz_turl.h"
#include "qz_turlshared.h"
#include "qz_tvolumeinfo.h"

using qz_url::FindLastUnit;
using qz_url::FindUnit;
using qz_url::HasUnit;
using qz_url::kThisFile;
using qz_url::SLASH;
using qz_url::Slice;
using qz_url::Units;

namespace {

// The pieces of a query text: [begin, end) ranges between "&", none for an empty text, and
// none opened by a final "&".
struct Piece {
    std::uint32_t begin;
    std::uint32_t end;
};

// A doubled "&" does yield an empty piece: "a&&b" gives [0,1), [2,2) and [3,4), while "a&" gives
// only [0,1).
std::vector<Piece> QueryPieces(QZ_TString const& params) {
    std::vector<Piece> pieces;
    std::uint32_t const n = params.Length();
    std::uint32_t start = 0;
    while (start < n) {
        int const amp = FindUnit(params, '&', start);
        std::uint32_t const end = amp < 0 ? n : static_cast<std::uint32_t>(amp);
        pieces.push_back({start, end});
        start = end + 1;
    }
    return pieces;
}

// Position of the first "=" inside the piece, or the piece's end.
std::uint32_t EqualsSign(QZ_TString const& params, Piece const& piece) {
    // The search runs to the end of the whole text, so it can hit a later piece: in "a&b=1" the
    // piece "a" ends at 1 but the find returns 3, and the piece's end is returned instead.
    int const eq = FindUnit(params, '=', piece.begin);
    return eq < 0 || static_cast<std::uint32_t>(eq) >= piece.end ? piece.end
                                                                 : static_cast<std::uint32_t>(eq);
}

// Decoding comes after the text is cut at "&" and "=", so an encoded sign stays part of its name
// or value: "a%26b=1" is one parameter named "a&b".
QZ_TString Decoded(QZ_TString const& params, std::uint32_t from, std::uint32_t to) {
    return QZ_TURL::HexDecode(Slice(params, from, to));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parent, child, base and relative

QZ_TURL QZ_TURL::Parent() const {
    if (mPath.Empty()) {
        QZ_THROW(QZ_EURLTopReached);
    }
    QZ_TURL parent(*this);
    int const slash = FindLastUnit(mPath, '/');
    parent.mPath = slash < 0 ? QZ_TString() : Slice(mPath, 0, static_cast<std::uint32_t>(slash));
    return parent;
}

QZ_TURL QZ_TURL::operator*() const {
    return Parent();
}

QZ_TURL QZ_TURL::Child(QZ_TString const& name, bool simplify) const {
    QZ_TURL child(*this);
    QZ_TString joined = mPath + SLASH + name;
    child.mPath = simplify ? SimplifyPath(joined) : std::move(joined);
    return child;
}

QZ_TURL QZ_TURL::operator+(QZ_TString const& name) const {
    return Child(name, true);
}

// Copies base, then walks relative one segment at a time: "x/y" with "../z" goes to "x", then to
// "x/z". A ".." on an empty path throws QZ_EURLTopReached from Parent.
QZ_TURL::QZ_TURL(QZ_TURL const& base, QZ_TString const& relative) : QZ_TURL(base) {
    std::uint32_t const n = relative.Length();
    std::uint32_t start = 0;
    while (start < n) {
        int const slash = FindUnit(relative, '/', start);
        std::uint32_t const end = slash < 0 ? n : static_cast<std::uint32_t>(slash);
        unsigned short const* u = Units(relative) + start;
        std::uint32_t const len = end - start;
        if (len == 1 && u[0] == '.') {
            // stays
        } else if (len == 2 && u[0] == '.' && u[1] == '.') {
            *this = Parent();
        } else if (len == 0) {
            // An empty segment comes from a leading or doubled "/" and drops the path gathered so
            // far; a final "/" makes none, since start has then reached n.
            mPath = QZ_TString();
        } else {
            *this = Child(Slice(relative, start, end), false);
        }
        start = end + 1;
    }
}

// Gives the reference that leads from this URL to other, worked out from the first unit where the
// two paths differ. Letter case counts in the paths but not in protocol and host, and the query
// plays no part.
QZ_TString QZ_TURL::Relative(QZ_TURL const& other) const {
    if (!mProtocol.EqualsIgnoreCase(other.mProtocol) || !mHost.EqualsIgnoreCase(other.mHost) ||
        mPort != other.mPort) {
        QZ_THROW(QZ_EURLIsNoRelative);
    }
    QZ_TString const& t = mPath;
    QZ_TString const& o = other.mPath;
    unsigned short const* tu = Units(t);
    unsigned short const* ou = Units(o);
    std::uint32_t const tl = t.Length();
    std::uint32_t const ol = o.Length();
    std::uint32_t n = 0;
    while (n < tl && n < ol && tu[n] == ou[n]) {
        ++n;
    }
    if (n == tl) {
        if (ol == n) {
            return QZ_TString(".");
        }
        // The common part must end at a whole segment: "a/b" to "a/b/c" gives "c", while "a/b" to
        // "a/bc" goes on to the search below.
        if (ou[n] == '/') {
            return n + 1 == ol ? QZ_TString(".") : Slice(o, n + 1, ol);
        }
    }
    if (n == 0) {
        return SLASH + o;
    }
    std::uint32_t k = 0;
    // Here other is itself an ancestor of this path, so the cut is at its end: "a/b/c" to "a/b"
    // has k = 3 and gives "../".
    if (n == ol && n < tl && tu[n] == '/') {
        k = n;
    } else {
        bool found = false;
        // The common part may end inside a segment, so the cut moves back to the last shared "/".
        // Stopping at 1 keeps the unsigned counter from running below zero.
        for (std::uint32_t i = n - 1; i >= 1; --i) {
            if (tu[i] == '/') {
                k = i;
                found = true;
                break;
            }
        }
        if (!found) {
            QZ_THROW(QZ_EURLIsNoRelative);
        }
    }
    QZ_TString result("../");
    // One "../" already stands for the last segment of this path; each further "/" after the cut
    // adds one more. "a/b/c" to "a/d" has k = 1 and gives "../../d".
    for (std::uint32_t i = k + 1; i < tl; ++i) {
        if (tu[i] == '/') {
            result += "../";
        }
    }
    return result + Slice(o, k + 1, ol);
}

bool QZ_TURL::IsAncestorOf(QZ_TURL const& other, bool anyProtocol) const {
    if ((!anyProtocol && !mProtocol.EqualsIgnoreCase(other.mProtocol)) ||
        !mHost.EqualsIgnoreCase(other.mHost) || mPort != other.mPort) {
        return false;
    }
    std::uint32_t const length = mPath.Length();
    QZ_TString const& o = other.mPath;
    if (o.Length() < length) {
        return false;
    }
    // The first segment is compared without regard to letter case, as LocalName does for share
    // names, and the rest exactly: "Pub/x" is an ancestor of "pub/x/y" but not of "pub/X/y".
    int const slash = FindUnit(mPath, '/');
    std::uint32_t const c = slash < 0 ? length : static_cast<std::uint32_t>(slash);
    if (!mPath.Matches(0, o, 0, c, true) || !mPath.Matches(c, o, c, length - c, false)) {
        return false;
    }
    // Equal paths count, so a URL is its own ancestor and descendant. Past this point other is
    // longer, which keeps the index below in range.
    if (o.Length() == length) {
        return true;
    }
    bool const endsWithSlash = length > 0 && Units(mPath)[length - 1] == '/';
    // A matching start is not enough: "a/b" must not pass for "a/bc", so a "/" has to stand at the
    // boundary. If this path ends in "/", that slash is the boundary, one unit earlier.
    return Units(o)[endsWithSlash ? length - 1 : length] == '/';
}

bool QZ_TURL::IsDescendantOf(QZ_TURL const& other, bool anyProtocol) const {
    return other.IsAncestorOf(*this, anyProtocol);
}

// ---------------------------------------------------------------------------------------------
// Parts of the last segment

QZ_TString QZ_TURL::PathName() const {
    // SetFileName, SetFilePart and SetExtension call this and so throw on an empty path too, while
    // FileName, FilePart and Extension return an empty string there.
    if (mPath.Empty()) {
        QZ_THROW(QZ_EURLTopReached);
    }
    int const slash = FindLastUnit(mPath, '/');
    return slash < 0 ? QZ_TString() : Slice(mPath, 0, static_cast<std::uint32_t>(slash));
}

QZ_TString QZ_TURL::FileName() const {
    int const slash = FindLastUnit(mPath, '/');
    return Slice(mPath, static_cast<std::uint32_t>(slash + 1), mPath.Length());
}

QZ_TString QZ_TURL::FilePart() const {
    int const slash = FindLastUnit(mPath, '/');
    int const dot = FindLastUnit(mPath, '.');
    // A dot counts only after the last "/": "a.d/b" keeps "b" whole, and "a/b.tar.gz" gives
    // "b.tar".
    std::uint32_t const end = dot > slash ? static_cast<std::uint32_t>(dot) : mPath.Length();
    return Slice(mPath, static_cast<std::uint32_t>(slash + 1), end);
}

QZ_TString QZ_TURL::Extension() const {
    int const slash = FindLastUnit(mPath, '/');
    int const dot = FindLastUnit(mPath, '.');
    return dot > slash ? Slice(mPath, static_cast<std::uint32_t>(dot), mPath.Length())
                       : QZ_TString();
}

QZ_TURL& QZ_TURL::SetPathName(QZ_TString const& directory) {
    mPath = SimplifyPath(directory + SLASH + FileName());
    return *this;
}

QZ_TURL& QZ_TURL::SetFileName(QZ_TString const& name) {
    if (HasUnit(name, '/')) {
        QZ_THROW(QZ_EIllegalURLFileName);
    }
    mPath = SimplifyPath(PathName() + SLASH + name);
    return *this;
}

QZ_TURL& QZ_TURL::SetFilePart(QZ_TString const& part) {
    if (HasUnit(part, '/')) {
        QZ_THROW(QZ_EIllegalURLFileName);
    }
    mPath = SimplifyPath(PathName() + SLASH + part + Extension());
    return *this;
}

QZ_TURL& QZ_TURL::SetExtension(QZ_TString const& extension) {
    // The dot search starts at 1 so that one leading dot is allowed: "gz" and ".gz" both pass and
    // give the same path, "tar.gz" throws.
    if (HasUnit(extension, '/') || FindUnit(extension, '.', 1) >= 0) {
        QZ_THROW(QZ_EIllegalURLExtension);
    }
    QZ_TString const dir = PathName();
    bool const dotted = !extension.Empty() && Units(extension)[0] == '.';
    mPath = dir + SLASH + FilePart() + (dotted ? extension : QZ_TString(".") + extension);
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Parameters

QZ_TDict QZ_TURL::ParamDict() const {
    QZ_TDict dict;
    for (Piece const& piece : QueryPieces(mParams)) {
        std::uint32_t const eq = EqualsSign(mParams, piece);
        QZ_TString const name = Decoded(mParams, piece.begin, eq);
        // A name with "=" stores a string, even an empty one; a bare name stores an empty QZ_TAny,
        // and only if the name is new, so "a=1&a" keeps "1".
        if (eq < piece.end) {
            dict.Add(name, QZ_TAny(Decoded(mParams, eq + 1, piece.end)));
        } else if (!dict.HasKey(name)) {
            dict.Add(name, QZ_TAny());
        }
    }
    return dict;
}

// Takes the first match in text order, compared after decoding, and leaves value untouched when it
// returns false. A bare name counts as set and gives an empty string.
bool QZ_TURL::GetParam(QZ_TString const& name, QZ_TString& value) const {
    for (Piece const& piece : QueryPieces(mParams)) {
        std::uint32_t const eq = EqualsSign(mParams, piece);
        if (Decoded(mParams, piece.begin, eq) == name) {
            value = eq < piece.end ? Decoded(mParams, eq + 1, piece.end) : QZ_TString();
            return true;
        }
    }
    return false;
}

QZ_TString QZ_TURL::Param(QZ_TString const& name) const {
    QZ_TString value;
    if (!GetParam(name, value)) {
        QZ_THROW_DATA(QZ_EURLParameterNotSet, "", name);
    }
    return value;
}

QZ_TURL& QZ_TURL::SetParamDict(QZ_TDict const& dict) {
    QZ_TString params;
    for (QZ_TConstIterator it(dict); !it.IsDone(); it.Next()) {
        if (!params.Empty()) {
            params += "&";
        }
        params += HexEncodeParams(QZ_DynamicCastTo<QZ_TString>(it.Key()));
        if (auto const* value = QZ_CastTo<QZ_TString>(&it.Value())) {
            params += "=";
            params += HexEncodeParams(*value);
        }
    }
    // Stored only once the whole text is built, so a throw on the way leaves the old query in
    // place.
    mParams = std::move(params);
    return *this;
}

// Goes through the dictionary, so the whole query is decoded and written again: repeated names
// collapse to one entry and the order may change.
QZ_TURL& QZ_TURL::SetParam(QZ_TString const& name, QZ_TString const& value) {
    QZ_TDict dict = ParamDict();
    dict[name] = QZ_TAny(value);
    return SetParamDict(dict);
}

QZ_TURL& QZ_TURL::AddVolumeInfo() {
    QZ_TVolumeInfo const volume(*this);
    if (volume.Type() == QZ_TVolumeInfo::kRemovable) {
        QZ_TDict dict = ParamDict();
        dict["SN"] = QZ_TAny(volume.Serial());
        dict["VOLUME"] = QZ_TAny(volume.Name());
        SetParamDict(dict);
    }
    return *this;
}
