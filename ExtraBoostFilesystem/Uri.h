// A parsed URI value: its text, the slices of its components and whether it is valid (an
// absolute URI with a scheme). Texts that are only relative references keep their text and
// their path; they are not valid. Every change re-parses the whole text.
#ifndef EXTRABOOSTFILESYSTEM_URI_H
#define EXTRABOOSTFILESYSTEM_URI_H

#include <optional>
#include <string>
#include <string_view>

namespace ExtraBoostFilesystem {

class Uri {
  public:
    Uri() = default;
    explicit Uri(std::string text);

    const std::string& string() const { return text_; }
    bool empty() const { return text_.empty(); }
    bool is_valid() const { return valid_; }

    // Encoded slices of the text; nullopt when the component is absent. The authority runs from
    // the user info (or the host) to the end of the port (or the host).
    std::optional<std::string_view> scheme() const { return Slice(scheme_); }
    std::optional<std::string_view> user_info() const { return Slice(userInfo_); }
    std::optional<std::string_view> host() const { return Slice(host_); }
    std::optional<std::string_view> port() const { return Slice(port_); }
    std::optional<std::string_view> authority() const { return Slice(authority_); }
    std::optional<std::string_view> path() const { return Slice(path_); }
    std::optional<std::string_view> query() const { return Slice(query_); }
    std::optional<std::string_view> fragment() const { return Slice(fragment_); }

    // The host, or the empty text when there is none.
    std::string_view host_or_empty() const { return host().value_or(std::string_view()); }
    std::string_view path_or_empty() const { return path().value_or(std::string_view()); }

    // Appends text and parses the result again.
    Uri& append(std::string_view text);

    bool operator==(const Uri& other) const { return text_ == other.text_; }

  private:
    struct Range {
        bool present = false;
        std::size_t start = 0;
        std::size_t length = 0;
    };

    void Parse();
    std::optional<std::string_view> Slice(const Range& range) const;

    std::string text_;
    bool valid_ = false;
    Range scheme_, userInfo_, host_, port_, authority_, path_, query_, fragment_;
};

// The scheme followed by what separates it from the rest: "://" for hierarchical schemes, ":"
// for the opaque ones ("mailto", "news", "urn").
std::string SchemePrefix(std::string_view scheme);

}  // namespace ExtraBoostFilesystem

#endif
