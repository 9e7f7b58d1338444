// Arbitrary text handed to the human-readable reader: Extract must end in the library's own
// exceptions, never in a crash, a leak, a stack overflow or an allocation the text cannot
// justify. Whatever is extracted is written again, read back, written and read once more: the
// last two objects must be identical (the first writing may round reals to six decimals).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qz_eexception.h"
#include "qz_exceptions.h"
#include "qz_ihumanreadable.h"
#include "qz_tany.h"
#include "qz_titerator.h"
#include "qz_thumanreadablestream.h"
#include "qz_tmemorystream.h"

#include "qz_fuzz_init.h"

namespace {

// The object's text, or false when it has none (a variant type without a text form).
bool Write(QZ_IInterface* object, std::string& text) {
    auto* readable = QZ_CastTo<QZ_IHumanReadable>(object);
    if (readable == nullptr) {
        std::abort();  // Extract hands out only objects with a text form
    }
    QZ_TMemoryStream memory;
    QZ_THumanReadableStream stream(memory);
    try {
        stream << *readable;
    } catch (QZ_EException const&) {
        return false;
    }
    text.assign(reinterpret_cast<char const*>(memory.Data()), memory.Size());
    return true;
}

std::unique_ptr<QZ_IInterface> Read(std::string const& text) {
    QZ_TMemoryStream memory(const_cast<char*>(text.data()), static_cast<std::uint32_t>(text.size()),
                            static_cast<std::uint32_t>(text.size()));
    QZ_THumanReadableStream stream(memory);
    return std::unique_ptr<QZ_IInterface>(stream.Extract());
}

// Whether the text names an array index beyond the span an array reader grants any text
// without reading more of it: a sparse array read from padded text may be refused when its
// short written form is read back, which is the reader's deliberate limit.
bool HasFarArrayIndex(std::string const& text) {
    constexpr long long kAllowance = 65536;
    for (std::size_t at = text.find('['); at != std::string::npos; at = text.find('[', at + 1)) {
        std::size_t digit = at + 1;
        if (digit < text.size() && text[digit] == '-') {
            ++digit;
        }
        long long value = 0;
        std::size_t end = digit;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9' && value <= kAllowance) {
            value = value * 10 + (text[end] - '0');
            ++end;
        }
        if (end > digit && value > kAllowance) {
            return true;
        }
    }
    return false;
}

// Whether the object is or holds, at any depth, a variant of a type code the library does not
// know. Such a variant writes nothing, so the text of a container holding one lacks a value
// where the reader needs one.
bool HoldsUnknownCode(QZ_IInterface const* object) {
    if (auto const* any = QZ_CastTo<QZ_TAny>(object)) {
        if (any->Type() > QZ_TAny::kOwnedObject) {
            return true;
        }
        return any->Type() == QZ_TAny::kOwnedObject && HoldsUnknownCode(&**any);
    }
    auto const* container = QZ_CastTo<QZ_IIteratable>(object);
    if (container == nullptr) {
        return false;
    }
    for (QZ_TConstIterator at(*container); !at.IsDone(); ++at) {
        if (HoldsUnknownCode(&at.Key()) || HoldsUnknownCode(&at.Value())) {
            return true;
        }
    }
    return false;
}

void CheckStableText(QZ_IInterface* object) {
    std::string first;
    // A variant of an unknown type code writes nothing, and nothing reads back as no object.
    if (!Write(object, first) || first.empty()) {
        return;
    }
    std::unique_ptr<QZ_IInterface> again;
    try {
        again = Read(first);
    } catch (QZ_EException const&) {
        // Infinite reals are written as the C library spells them, which no reader takes.
        if (first.find("inf") != std::string::npos || first.find("nan") != std::string::npos ||
            HasFarArrayIndex(first) || HoldsUnknownCode(object)) {
            return;
        }
        std::abort();
    }
    std::string second;
    if (!Write(again.get(), second)) {
        std::abort();
    }
    // From the second reading on the values are those the text can carry exactly; entries of
    // a dictionary may come out in another order, so the objects are compared, not the texts.
    std::unique_ptr<QZ_IInterface> once_more;
    try {
        once_more = Read(second);
    } catch (QZ_EException const&) {
        std::abort();  // text the writer made must read back
    }
    auto const* a = QZ_CastTo<QZ_IPackable>(again.get());
    auto const* b = QZ_CastTo<QZ_IPackable>(once_more.get());
    if (a != nullptr && b != nullptr && a->QZ_IsIdent(*b)) {
        return;
    }
    // A variant of an unknown type code equals no variant, itself included, so an object
    // holding one is never identical to its copy; the same text written twice is then the proof.
    std::string third;
    if (!Write(once_more.get(), third) || third != second) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* bytes, std::size_t size) {
    if (size > 0xFFFFFFF0u) {
        return 0;
    }
    auto const length = static_cast<std::uint32_t>(size);
    QZ_TMemoryStream memory(const_cast<std::uint8_t*>(bytes), length, length);
    QZ_THumanReadableStream stream(memory);
    try {
        for (int step = 0; step < 32; ++step) {
            std::unique_ptr<QZ_IInterface> object(stream.Extract());
            if (object == nullptr) {
                std::abort();  // never null
            }
            CheckStableText(object.get());
        }
    } catch (QZ_EOutOfMemory const&) {
        std::abort();  // no input this short justifies it
    } catch (QZ_EException const&) {
    }
    return 0;
}
