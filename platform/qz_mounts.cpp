/*
 * Turns mountinfo text into records and answers which mount holds a path and with which options.
 * Text is cut into lines, each line into blank-separated fields, and the escapes are decoded only
 * after that split, because a decoded blank would otherwise break a field in two. Record order
 * follows the text, and the path lookup relies on it to prefer the later of two mounts on one
 * point. The functions share no state; each option query reads the table again.
 */
#include "qz_mounts.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qz_platform {

namespace {

bool IsOctal(char c) {
    return c >= '0' && c <= '7';
}

// Splits at runs of blanks: mountinfo fields never contain a raw blank (the kernel escapes it).
std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') {
            ++pos;
        }
        std::size_t const start = pos;
        while (pos < line.size() && line[pos] != ' ') {
            ++pos;
        }
        if (pos > start) {
            fields.push_back(line.substr(start, pos - start));
        }
    }
    return fields;
}

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
    // from_chars stops at the first character that does not fit, so the end is compared too: "12x"
    // is refused although 12 was read. An overflowing number is refused through `ec`.
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// "8:1" gives major 8 and minor 1.
bool ParseDevice(std::string_view text, MountRecord& record) {
    std::size_t const colon = text.find(':');
    return colon != std::string_view::npos && ParseNumber(text.substr(0, colon), record.major) &&
           ParseNumber(text.substr(colon + 1), record.minor);
}

// The fixed fields, then optional fields up to "-", then fstype, source and super options.
bool ParseLine(std::string_view line, MountRecord& record) {
    std::vector<std::string_view> const fields = SplitFields(line);
    constexpr std::size_t kFixed = 6;
    // The shortest valid line has nine fields: the six fixed ones, "-", the type and the source.
    // This check also makes the fixed indexes below valid.
    if (fields.size() < kFixed + 3 || !ParseNumber(fields[0], record.mountId) ||
        !ParseNumber(fields[1], record.parentId) || !ParseDevice(fields[2], record)) {
        return false;
    }
    record.root = DecodeMountEscapes(fields[3]);
    record.mountPoint = DecodeMountEscapes(fields[4]);
    record.options = DecodeMountEscapes(fields[5]);
    std::size_t i = kFixed;
    // The number of optional fields varies, possibly zero, so what follows can only be located
    // from the "-".
    while (i < fields.size() && fields[i] != "-") {
        record.optionalFields.push_back(DecodeMountEscapes(fields[i]));
        ++i;
    }
    // The separator must be followed by at least fstype and source.
    if (i + 2 >= fields.size()) {
        return false;
    }
    record.fsType = DecodeMountEscapes(fields[i + 1]);
    record.source = DecodeMountEscapes(fields[i + 2]);
    if (i + 3 < fields.size()) {
        record.superOptions = DecodeMountEscapes(fields[i + 3]);
    }
    return true;
}

}  // namespace

std::string DecodeMountEscapes(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // All three digits must lie inside the field; a shorter tail such as "\04" is copied
        // unchanged.
        if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
            IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. Three octal digits reach 511, so the
            // mask keeps the low byte.
            int const value =
                (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            out.push_back(static_cast<char>(value & 0xFF));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<MountRecord> ParseMountInfo(std::string_view text) {
    std::vector<MountRecord> records;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        // A fresh record for each line keeps fields filled by a rejected line out of the next one.
        MountRecord record;
        if (ParseLine(text.substr(pos, end - pos), record)) {
            records.push_back(std::move(record));
        }
        // Steps over the newline. After a last line without one, pos passes the end of the text
        // and the loop stops.
        pos = end + 1;
    }
    return records;
}

std::vector<MountRecord> ReadMountInfo(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                                "cannot read the mount table " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseMountInfo(text.str());
}

namespace {

bool Covers(std::string_view mountPoint, std::string_view path) {
    // The root needs its own case: in "/home" the character after the "/" prefix is 'h', which the
    // general test below would refuse.
    if (mountPoint == "/") {
        return !path.empty() && path.front() == '/';
    }
    // The match must end at a folder boundary: "/mnt/a" covers "/mnt/a" and "/mnt/a/b" but not
    // "/mnt/ab".
    return path.starts_with(mountPoint) &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

std::optional<MountRecord> MountOf(std::string_view path, std::vector<MountRecord> const& mounts) {
    MountRecord const* best = nullptr;
    for (auto const& record : mounts) {
        // With >=, an equally long mount point later in the table replaces the earlier one; a
        // plain > would report the mount hidden beneath.
        if (Covers(record.mountPoint, path) &&
            (!best || record.mountPoint.size() >= best->mountPoint.size())) {
            best = &record;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return *best;
}

bool HasMountOption(std::string_view path, std::string_view option,
                    std::string const& mountInfoPath) {
    std::vector<MountRecord> mounts;
    try {
        mounts = ReadMountInfo(mountInfoPath);
    } catch (std::system_error const&) {
        return false;
    }
    auto const mount = MountOf(path, mounts);
    if (!mount) {
        return false;
    }
    // The view refers to the text in `mount`, which must outlive the loop.
    std::string_view options = mount->options;
    while (!options.empty()) {
        auto const comma = options.find(',');
        // Whole items are compared, so "atime" is not found in "rw,noatime". Without a comma,
        // substr takes the rest, which is the last item.
        if (options.substr(0, comma) == option) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        options.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace qz_platform
