/*
 * Keeps an indentation depth per thread and turns it into a prefix of blanks. Indent and
 * ReverseIndent shift the depth by two through the getter and setter, and Prefix reads it.
 */
#include "qz_iprintable.h"

#include <cstring>

#include "qz_memalloc.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tthread.h"

QZ_IMPLEMENT_INTERFACE(QZ_IPrintable, QZ_IInterface)
QZ_IMPLEMENT_INTERFACE(QZ_IScanable, QZ_IInterface)

namespace {

// The indentation is kept per thread, in the calling thread's dictionary.
constexpr char16_t kIndentationKey[] = u"QZ_IPrintable_Indentation";

QZ_TAny& IndentationEntry() {
    return (*QZ_TThread::CurrentThread())[kIndentationKey];
}

constexpr char kSpaces[] = "                                        ";
static_assert(sizeof(kSpaces) == 41);

}  // namespace

std::uint32_t QZ_IPrintable::Indentation() {
    // Absent (an illegal variant) or of another type: 0.
    QZ_TAny const& entry = IndentationEntry();
    return entry.Type() == QZ_TAny::kUInt32 ? static_cast<unsigned int>(entry) : 0;
}

void QZ_IPrintable::SetIndentation(std::uint32_t n) {
    IndentationEntry() = static_cast<unsigned int>(n);
}

void QZ_IPrintable::Indent() {
    SetIndentation(Indentation() + 2);
}

void QZ_IPrintable::ReverseIndent() {
    std::uint32_t const old = Indentation();
    // Stops at 0, as 1 - 2 would wrap to a huge unsigned depth.
    SetIndentation(old < 2 ? 0 : old - 2);
}

char const* QZ_IPrintable::Prefix() {
    std::uint32_t const n = Indentation();
    if (n <= 40) {
        // Shares the literal's tail: n = 4 gives kSpaces + 36, four blanks and the terminator.
        return kSpaces + (40 - n);
    }
    // The temp ring keeps ownership, so callers must not free the block, and a later temporary may
    // reuse its slot.
    auto* block = static_cast<char*>(QZ_AllocTemp(std::uint64_t{n} + 1));
    std::memset(block, ' ', n);
    block[n] = '\0';
    return block;
}
