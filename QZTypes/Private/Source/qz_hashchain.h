// Chained hash table pieces shared by the dictionary and the tree. Both keep a table of bucket
// heads (mSize, mBuckets) whose chains are nodes holding an owned key and a variant (mNext, mKey,
// mValue); what differs between them (hash kept in the node or not, growing, entry counter) stays
// with each class. Nothing here throws on its own account, so every exception keeps the file of
// the class that raises it.
//
// Storage order: buckets from the last to the first, each chain from its head.
// Iteration order: buckets from the first to the last, each chain from its head.
#ifndef QZ_HASHCHAIN_H
#define QZ_HASHCHAIN_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <type_traits>
#include <typeinfo>

#include "qz_iinterface.h"
#include "qz_ipackable.h"
#include "qz_ipacking.h"
#include "qz_iprintable.h"
#include "qz_memalloc.h"
#include "qz_smallstore.h"
#include "qz_tany.h"
#include "qz_thumanreadablestream.h"
#include "qz_tstring.h"

namespace QZ_HashChain {

// Bucket arrays of small tables (the dictionary of every record starts with 8 buckets) come from
// the per-thread small-block store, like the nodes; the count tells where an array came from.
constexpr bool BucketsFromStore(std::uint64_t bytes) {
    return bytes != 0 && bytes <= qz_detail::kSmallBlockLimit;
}

template <class Entry>
Entry** NewBuckets(std::uint32_t count) {
    std::uint64_t const bytes = std::uint64_t{count} * sizeof(Entry*);
    if (BucketsFromStore(bytes)) {
        void* const heads = qz_detail::SmallAllocInline(static_cast<std::size_t>(bytes));
        std::memset(heads, 0, static_cast<std::size_t>(bytes));
        return static_cast<Entry**>(heads);
    }
    return static_cast<Entry**>(QZ_CAlloc(count, sizeof(Entry*)));
}

template <class Entry>
void FreeBuckets(Entry** heads, std::uint32_t count) noexcept {
    std::uint64_t const bytes = std::uint64_t{count} * sizeof(Entry*);
    if (BucketsFromStore(bytes)) {
        qz_detail::SmallFreeInline(heads, static_cast<std::size_t>(bytes));
    } else {
        QZ_Free(heads);
    }
}

// A table of `buckets` empty chains, its other members zero; nothing leaks when it fails.
template <class Table>
Table* NewTable(std::uint32_t buckets) {
    using Entry = std::remove_pointer_t<std::remove_pointer_t<decltype(Table::mBuckets)>>;
    Entry** heads = NewBuckets<Entry>(buckets);
    try {
        Table* table = new Table{};
        table->mSize = buckets;
        table->mBuckets = heads;
        return table;
    } catch (...) {
        FreeBuckets(heads, buckets);
        throw;
    }
}

// An entry type that keeps some keys inside the node deletes itself (Entry::Delete).
template <class Entry>
void DeleteEntry(Entry* entry) noexcept {
    if constexpr (requires { Entry::Delete(entry); }) {
        Entry::Delete(entry);
    } else {
        delete entry->mKey;
        delete entry;
    }
}

// Empties every chain; the bucket array stays.
template <class Table>
void DeleteChains(Table& table) noexcept {
    for (std::uint32_t b = table.mSize; b-- > 0;) {
        auto* entry = table.mBuckets[b];
        while (entry != nullptr) {
            auto* const next = entry->mNext;
            DeleteEntry(entry);
            entry = next;
        }
        table.mBuckets[b] = nullptr;
    }
}

template <class Table>
void DeleteTable(Table* table) noexcept {
    if (table != nullptr) {
        DeleteChains(*table);
        FreeBuckets(table->mBuckets, table->mSize);
        delete table;
    }
}

// Calls f on every entry in storage order; a missing table has none.
template <class Table, class F>
void ForEachStored(Table const* table, F&& f) {
    if (table == nullptr) {
        return;
    }
    for (std::uint32_t b = table->mSize; b-- > 0;) {
        for (auto* entry = table->mBuckets[b]; entry != nullptr; entry = entry->mNext) {
            f(*entry);
        }
    }
}

// The first entry in storage order for which the predicate holds.
template <class Table, class F>
auto FindStored(Table const* table, F&& f)
    -> std::remove_reference_t<decltype(table->mBuckets[0])> {
    if (table == nullptr) {
        return nullptr;
    }
    for (std::uint32_t b = table->mSize; b-- > 0;) {
        for (auto* entry = table->mBuckets[b]; entry != nullptr; entry = entry->mNext) {
            if (f(*entry)) {
                return entry;
            }
        }
    }
    return nullptr;
}

// The first entry in storage order holding a value equal to value.
template <class Table>
auto FindValue(Table const* table, QZ_TAny const& value) {
    return FindStored(table, [&value](auto const& entry) { return entry.mValue == value; });
}

// The first node of a chain that matches.
template <class Entry, class F>
Entry* FindInChain(Entry* head, F&& matches) {
    for (Entry* entry = head; entry != nullptr; entry = entry->mNext) {
        if (matches(*entry)) {
            return entry;
        }
    }
    return nullptr;
}

// Takes the first matching node out of the chain starting at *link; null when none matches.
template <class Entry, class F>
Entry* UnlinkFirst(Entry** link, F&& matches) {
    for (; *link != nullptr; link = &(*link)->mNext) {
        Entry* const entry = *link;
        if (matches(*entry)) {
            *link = entry->mNext;
            return entry;
        }
    }
    return nullptr;
}

// A new node goes to the head of its chain.
template <class Table, class Entry>
void PushHead(Table& table, std::uint32_t bucket, Entry* node) noexcept {
    node->mNext = table.mBuckets[bucket];
    table.mBuckets[bucket] = node;
}

// The head of the first non-empty bucket from `from` on; bucket and entry change only when found.
template <class Table, class Entry>
bool FirstFrom(Table const* table, std::uint32_t from, std::uint32_t& bucket, Entry*& entry) {
    for (std::uint32_t b = from; table != nullptr && b < table->mSize; ++b) {
        if (table->mBuckets[b] != nullptr) {
            bucket = b;
            entry = table->mBuckets[b];
            return true;
        }
    }
    return false;
}

// The tail of the last non-empty bucket below `below`; bucket and entry change only when found.
template <class Table, class Entry>
bool LastBelow(Table const* table, std::uint32_t below, std::uint32_t& bucket, Entry*& entry) {
    if (table == nullptr) {
        return false;
    }
    for (std::uint32_t b = std::min(below, table->mSize); b-- > 0;) {
        if (Entry* last = table->mBuckets[b]) {
            while (last->mNext != nullptr) {
                last = last->mNext;
            }
            bucket = b;
            entry = last;
            return true;
        }
    }
    return false;
}

// The tail of the last non-empty bucket.
template <class Table, class Entry>
bool Last(Table const* table, std::uint32_t& bucket, Entry*& entry) {
    return LastBelow(table, table != nullptr ? table->mSize : 0, bucket, entry);
}

// The node before entry in the chain from head; null when entry is the head (or none is).
template <class Entry>
Entry* Before(Entry* head, Entry const* entry) {
    if (head == nullptr || head == entry) {
        return nullptr;
    }
    while (head->mNext != entry) {
        head = head->mNext;
    }
    return head;
}

// One step in iteration order from the entry at bucket; false (nothing changed) past the last.
template <class Table, class Entry>
bool StepForward(Table const* table, std::uint32_t& bucket, Entry*& entry) {
    if (entry->mNext != nullptr) {
        entry = entry->mNext;
        return true;
    }
    return FirstFrom(table, bucket + 1, bucket, entry);
}

// One step against iteration order; false (nothing changed) before the first.
template <class Table, class Entry>
bool StepBack(Table const* table, std::uint32_t& bucket, Entry*& entry) {
    if (Entry* before = Before(table != nullptr ? table->mBuckets[bucket] : nullptr, entry)) {
        entry = before;
        return true;
    }
    return LastBelow(table, bucket, bucket, entry);
}

// The object as a QZ_TString when that is its class exactly (not a class derived from it), as
// nearly every key is: known without a cast by name.
template <class Object>
auto ExactText(Object& object) noexcept {
    constexpr bool kConst = std::is_const_v<Object>;
    using Text = std::conditional_t<kConst, QZ_TString const, QZ_TString>;
    using Complete = std::conditional_t<kConst, void const, void>;
    if (typeid(object) != typeid(QZ_TString)) {
        return static_cast<Text*>(nullptr);
    }
    // The string is the complete object: its address is the most derived object's.
    return static_cast<Text*>(dynamic_cast<Complete*>(&object));
}

// Takes over a new packable as a key, deleting it when it is not hashable.
inline QZ_IHashable* AdoptKey(QZ_IPackable* object) {
    try {
        return &QZ_DynamicCastTo<QZ_IHashable>(*object);
    } catch (...) {
        delete object;
        throw;
    }
}

// Every entry's key and value into target, in the source's storage order.
template <class Target, class Table>
void CopyStored(Target& target, Table const* table) {
    ForEachStored(table, [&target](auto const& entry) { target[*entry.mKey] = entry.mValue; });
}

// Key and value of each entry, in storage order.
template <class Table>
void PackStored(QZ_IPacking& sink, Table const* table) {
    ForEachStored(table, [&sink](auto const& entry) {
        sink << static_cast<QZ_IPackable const&>(*entry.mKey)
             << static_cast<QZ_IPackable const&>(entry.mValue);
    });
}

// The printed body: one "[key] = value" line per entry in storage order, between braces.
template <class Table>
void PrintStored(std::ostream& out, Table const* table) {
    out << QZ_IPrintable::Prefix() << "{\n";
    QZ_IPrintable::Indent();
    ForEachStored(table, [&out](auto const& entry) {
        out << QZ_IPrintable::Prefix() << "[";
        QZ_IPrintable::Indent();
        if (QZ_IPrintable const* printable = QZ_CastTo<QZ_IPrintable>(entry.mKey)) {
            printable->PrintOn(out);
        } else {
            out << "<NON-PRINTABLE>";
        }
        out << "] = ";
        QZ_IPrintable::Indent();
        entry.mValue.PrintOn(out);
        out << "\n";
        QZ_IPrintable::ReverseIndent();
        QZ_IPrintable::ReverseIndent();
    });
    QZ_IPrintable::ReverseIndent();
    out << QZ_IPrintable::Prefix() << "}";
}

// The text-form body: "[ key ] = value" per entry in storage order, one per line. The entries
// lie scattered in memory: they are gathered a few at a time, their keys asked for, before the
// first of them is written, so that their loads overlap instead of waiting one after the other.
template <class Table>
void WriteStored(QZ_THumanReadableStream& stream, Table const* table) {
    using Entry = std::remove_pointer_t<std::remove_pointer_t<decltype(Table::mBuckets)>>;
    constexpr std::uint32_t kBatch = 16;
    Entry const* batch[kBatch];
    std::uint32_t count = 0;
    bool first = true;
    auto writeBatch = [&stream, &batch, &count, &first] {
        for (std::uint32_t k = 0; k < count; ++k) {
            Entry const& entry = *batch[k];
            if (!first) {
                stream.LineBreak();
            }
            first = false;
            stream.WriteLiteral("[ ");
            stream << indent;
            if (QZ_IHumanReadable const* readable = QZ_CastTo<QZ_IHumanReadable>(entry.mKey)) {
                stream << *readable;
            } else {
                stream.WritePackable(*entry.mKey);
            }
            stream.WriteLiteral(" ] = ");
            stream << indent << static_cast<QZ_IHumanReadable const&>(entry.mValue) << back << back;
        }
        count = 0;
    };
    ForEachStored(table, [&](Entry const& entry) {
        __builtin_prefetch(entry.mKey);
        batch[count++] = &entry;
        if (count == kBatch) {
            writeBatch();
        }
    });
    writeBatch();
}

inline void SkipWhiteSpace(QZ_THumanReadableStream& stream) {
    stream.SkipWhiteSpace();
}

inline void Expect(QZ_THumanReadableStream& stream, unsigned char wanted) {
    SkipWhiteSpace(stream);
    if (stream.Read() != wanted) {
        stream.SyntaxError();
    }
}

// Reads "[ key ] = value" entries up to the closing brace. store(object, key, value) receives
// the extracted object (which it then owns), its hashable view and the value read. A quoted key
// read by the stream itself (a subclass's Extract decides for itself) is never a heap object:
// storeText(text, value) receives it, to move its contents where the key is kept.
template <class Store, class StoreText>
bool ReadStored(QZ_THumanReadableStream& stream, Store&& store, StoreText&& storeText) {
    bool const plain = typeid(stream) == typeid(QZ_THumanReadableStream);
    for (;;) {
        SkipWhiteSpace(stream);
        unsigned char const c = stream.Read();
        if (c == '}') {
            return true;
        }
        if (c != '[') {
            stream.SyntaxError();
        }
        QZ_TAny value;
        if (plain && stream.PeekAfterWhiteSpace() == '"') {
            QZ_TString text;
            stream >> static_cast<QZ_IHumanReadable&>(text);
            Expect(stream, ']');
            Expect(stream, '=');
            stream >> static_cast<QZ_IHumanReadable&>(value);
            storeText(text, value);
            continue;
        }
        QZ_IInterface* object = stream.Extract();
        QZ_IHashable* key = nullptr;
        if (QZ_TString* const text = object != nullptr ? ExactText(*object) : nullptr) {
            key = text;
        } else {
            key = QZ_CastTo<QZ_IHashable>(object);
        }
        try {
            if (key == nullptr) {
                stream.SyntaxError();
            }
            Expect(stream, ']');
            Expect(stream, '=');
            stream >> static_cast<QZ_IHumanReadable&>(value);
        } catch (...) {
            delete object;
            throw;
        }
        store(object, key, value);
    }
}

}  // namespace QZ_HashChain

#endif
