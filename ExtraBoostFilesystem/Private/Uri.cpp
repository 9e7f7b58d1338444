/*
 * Keeps a URI as its verbatim text plus the position of each part in it. The constructor and
 * append both run Parse, which records offsets, and Slice turns them into views on request.
 * Offsets, unlike stored views, stay right when the object is copied or its text is reallocated,
 * but any change to text_ must be followed by Parse.
 */
#include "ExtraBoostFilesystem/Uri.h"

#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // Boost.URL's compiled part, in this one source file of the library

namespace ExtraBoostFilesystem {

Uri::Uri(std::string text) : text_(std::move(text)) {
    Parse();
}

Uri& Uri::append(std::string_view text) {
    text_.append(text);
    Parse();
    return *this;
}

// The view points into text_, so a later append may leave it dangling.
std::optional<std::string_view> Uri::Slice(const Range& range) const {
    if (!range.present) {
        return std::nullopt;
    }
    return std::string_view(text_).substr(range.start, range.length);
}

void Uri::Parse() {
    // Clearing first keeps parts of the previous text from surviving a failed parse.
    scheme_ = userInfo_ = host_ = port_ = authority_ = path_ = query_ = fragment_ = Range();
    valid_ = false;
    auto const parsed = boost::urls::parse_uri_reference(text_);
    if (!parsed) {
        return;
    }
    boost::urls::url_view const view = *parsed;
    // Every slice of the view points into text_, so its offset is its distance from the start.
    auto range = [this](boost::core::string_view slice) {
        // An empty slice need not point into text_, so no distance is taken; the part is still
        // marked present.
        if (slice.empty()) {
            return Range{true, 0, 0};
        }
        return Range{true, static_cast<std::size_t>(slice.data() - text_.data()), slice.size()};
    };
    if (view.has_scheme()) {
        scheme_ = range(view.scheme());
        // A reference without a scheme, such as "a/b", gets its path recorded but stays invalid.
        valid_ = true;
    }
    if (view.has_authority()) {
        authority_ = range(view.encoded_authority());
        host_ = range(view.encoded_host_and_port());
        if (view.has_port()) {
            // Takes off the port and its colon: "srv:445" has 7 characters, less 3 + 1, leaving
            // "srv".
            host_.length -= view.port().size() + 1;
        }
        if (view.has_userinfo()) {
            userInfo_ = range(view.encoded_userinfo());
        }
        if (view.has_port()) {
            port_ = range(view.port());
        }
    }
    path_ = range(view.encoded_path());
    if (view.has_query()) {
        query_ = range(view.encoded_query());
    }
    if (view.has_fragment()) {
        fragment_ = range(view.encoded_fragment());
    }
}

std::string SchemePrefix(std::string_view scheme) {
    if (scheme == "mailto" || scheme == "news" || scheme == "urn") {
        return std::string(scheme) + ":";
    }
    return std::string(scheme) + "://";
}

}  // namespace ExtraBoostFilesystem
