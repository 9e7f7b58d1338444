/*
 * Turns the top-level dictionary of an XML property list into a PlistDictionary in one forward
 * pass. ParsePlistDictionary drives a Reader, which hands out tag names and element texts from a
 * single moving position, and ReadValue turns the tag behind each key into a value. Scalars are
 * kept as text, while nested containers are skipped and leave only a placeholder of kind Other.
 * Broken structure inside the dictionary gives no result rather than a partial one.
 */
#include "xvsi_plist.h"

#include <cstdlib>
#include <string_view>

namespace xvsi_sys {

namespace {

// The first byte carries the top bits and each further byte six more: 0xE9 becomes 0xC3 0xA9.
// Codes from 0x110000 up add nothing.
void AppendUtf8(std::string& out, unsigned long code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x110000) {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Decoded output is not looked at again, so &amp;lt; becomes the text &lt; and not a bare
// less-than sign.
std::string Decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t end = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
        // Takes ordinary characters, and also an ampersand with no semicolon after it, as they
        // are.
        if (end == std::string_view::npos) {
            out += text[i];
            continue;
        }
        const std::string_view entity = text.substr(i + 1, end - i - 1);
        if (entity == "amp") {
            out += '&';
        } else if (entity == "lt") {
            out += '<';
        } else if (entity == "gt") {
            out += '>';
        } else if (entity == "quot") {
            out += '"';
        } else if (entity == "apos") {
            out += '\'';
        } else if (entity.size() > 1 && entity[0] == '#') {
            const bool hex = entity[1] == 'x' || entity[1] == 'X';
            // strtoul needs a terminated string, which a view does not give. For #x41 the digits
            // are 41 in base 16, the letter A.
            const std::string digits(entity.substr(hex ? 2 : 1));
            AppendUtf8(out, std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10));
        } else {
            // An unknown entity stays as written, with its ampersand and semicolon.
            out += text.substr(i, end - i + 1);
        }
        // Moves to the semicolon; the loop's own step then passes it.
        i = end;
    }
    return out;
}

// Holds only a view, so the XML text has to outlive the reader. The position stands just behind
// the last piece consumed, which is why the calls have to follow the order of the document.
class Reader {
  public:
    explicit Reader(std::string_view xml) : xml_(xml) {}

    // Name of the next element tag (with a leading "/" for an end tag, a trailing "/" for an
    // empty one), after skipping text, comments, declarations and processing instructions.
    std::optional<std::string> NextTag() {
        for (;;) {
            const std::size_t open = xml_.find('<', pos_);
            if (open == std::string_view::npos) {
                return std::nullopt;
            }
            // Comments are tested before the search for the closing bracket, because a comment may
            // contain such a bracket itself.
            if (xml_.compare(open, 4, "<!--") == 0) {
                const std::size_t end = xml_.find("-->", open);
                if (end == std::string_view::npos) {
                    return std::nullopt;
                }
                pos_ = end + 3;
                continue;
            }
            const std::size_t close = xml_.find('>', open);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            pos_ = close + 1;
            // Reading one past the opening bracket is within bounds, since a closing bracket was
            // found behind it.
            if (xml_[open + 1] == '?' || xml_[open + 1] == '!') {
                continue;
            }
            std::string_view tag = xml_.substr(open + 1, close - open - 1);
            const bool empty = !tag.empty() && tag.back() == '/';
            if (empty) {
                tag.remove_suffix(1);
            }
            // Cuts off attributes, so a plist tag with a version attribute is returned as plain
            // plist. With no blank the whole tag is the name.
            const std::size_t blank = tag.find_first_of(" \t\r\n");
            std::string name(tag.substr(0, blank));
            return empty ? name + "/" : name;
        }
    }

    // Raw text up to the end tag of the element just opened.
    std::optional<std::string> TextUntil(const std::string& name) {
        // Looks for the exact end tag, and on failure the position stays where it was.
        const std::string end = "</" + name + ">";
        const std::size_t at = xml_.find(end, pos_);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        std::string text = Decode(xml_.substr(pos_, at - pos_));
        pos_ = at + end.size();
        return text;
    }

    // Skips a dict or array that was just opened, nested ones included.
    bool SkipContainer() {
        // Starts at 1 for the container whose tag was already read. An array holding one dict goes
        // 1, 2, 1, 0. Empty containers come back with a trailing slash, match neither branch and
        // leave the depth alone.
        int depth = 1;
        while (depth > 0) {
            const std::optional<std::string> tag = NextTag();
            if (!tag) {
                return false;
            }
            if (*tag == "dict" || *tag == "array") {
                ++depth;
            } else if (*tag == "/dict" || *tag == "/array") {
                --depth;
            }
        }
        return true;
    }

  private:
    std::string_view xml_;
    std::size_t pos_ = 0;
};

// Consumes the whole value including its end tag, so the next tag the caller reads is a key or the
// end of the dictionary.
std::optional<PlistValue> ReadValue(Reader& reader, const std::string& tag) {
    using Kind = PlistValue::Kind;
    static const std::pair<const char*, Kind> kTexts[] = {
        {"string", Kind::String}, {"integer", Kind::Integer}, {"real", Kind::Real},
        {"date", Kind::Date},     {"data", Kind::Data},
    };
    for (const auto& [name, kind] : kTexts) {
        if (tag == name) {
            std::optional<std::string> text = reader.TextUntil(name);
            if (!text) {
                return std::nullopt;
            }
            // The text is decoded but neither trimmed nor checked, so an integer is whatever stood
            // between its tags.
            return PlistValue{kind, *text};
        }
        if (tag == std::string(name) + "/") {
            return PlistValue{kind, ""};
        }
    }
    // Booleans are accepted in their empty-element form only; an opened true element ends in the
    // nullopt below.
    if (tag == "true/" || tag == "false/") {
        return PlistValue{Kind::Boolean, tag == "true/" ? "true" : "false"};
    }
    // If the container never closes, the condition fails and control falls through to the nullopt
    // at the end.
    if ((tag == "dict" || tag == "array") && reader.SkipContainer()) {
        return PlistValue{Kind::Other, ""};
    }
    if (tag == "dict/" || tag == "array/") {
        return PlistValue{Kind::Other, ""};
    }
    return std::nullopt;
}

}  // namespace

std::optional<PlistDictionary> ParsePlistDictionary(const std::string& xml) {
    Reader reader(xml);
    // NextTag passes over the XML declaration and the document type, so plist has to be the first
    // real element.
    std::optional<std::string> tag = reader.NextTag();
    if (!tag || *tag != "plist") {
        return std::nullopt;
    }
    tag = reader.NextTag();
    if (!tag || *tag != "dict") {
        // An empty dict element is a valid, empty dictionary, unlike the nullopt for another
        // element or none.
        return tag && *tag == "dict/" ? std::optional<PlistDictionary>(PlistDictionary{})
                                      : std::nullopt;
    }
    PlistDictionary dictionary;
    for (;;) {
        tag = reader.NextTag();
        if (!tag) {
            return std::nullopt;
        }
        // Parsing ends here, so whatever follows the dictionary is not examined.
        if (*tag == "/dict") {
            return dictionary;
        }
        if (*tag != "key") {
            return std::nullopt;
        }
        std::optional<std::string> key = reader.TextUntil("key");
        if (!key) {
            return std::nullopt;
        }
        tag = reader.NextTag();
        std::optional<PlistValue> value = tag ? ReadValue(reader, *tag) : std::nullopt;
        if (!value) {
            return std::nullopt;
        }
        // When a key occurs twice, the later value replaces the earlier one.
        dictionary.insert_or_assign(*key, *value);
    }
}

}  // namespace xvsi_sys
