// A small reader of XML property lists: the top-level dictionary's keys with their string,
// integer, real, boolean and date values. Nested dictionaries and arrays are skipped whole
// (their keys are kept with kind Other).
//
// Form read: optional <?xml ...?> and <!DOCTYPE ...>, then <plist ...><dict> key/value pairs
// </dict></plist>; a value is <string>, <integer>, <real>, <date>, <data>, <true/>, <false/>,
// <string/>, <dict>...</dict> or <array>...</array>. Text is entity-decoded (&amp; &lt; &gt;
// &quot; &apos; and numeric references).
#ifndef XVSI_PLIST_H
#define XVSI_PLIST_H

#include <map>
#include <optional>
#include <string>

namespace xvsi_sys {

struct PlistValue {
    enum class Kind { String, Integer, Real, Boolean, Date, Data, Other };
    Kind kind;
    std::string text;  // "true"/"false" for booleans
};

using PlistDictionary = std::map<std::string, PlistValue>;

// The top-level dictionary, or nothing when the text is no property list holding one.
std::optional<PlistDictionary> ParsePlistDictionary(const std::string& xml);

}  // namespace xvsi_sys

#endif
