// The composing of a statement's line before it is written.
#include "logging/Logging.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

namespace Logging {
namespace {

// A put area over a string that grows as the line does; Reset starts an empty line and keeps the
// room, so a thread's lines allocate only while they get longer than any before.
class LineBuffer : public std::streambuf {
  public:
    LineBuffer() : text_(256, '\0') { Reset(); }

    void Reset() { setp(text_.data(), text_.data() + text_.size()); }
    std::string_view Text() const { return {pbase(), static_cast<std::size_t>(pptr() - pbase())}; }

  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        Grow(1);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        auto const size = static_cast<std::size_t>(count);
        // An empty view may carry a null pointer, which memcpy must not be given.
        if (size == 0) {
            return 0;
        }
        if (static_cast<std::size_t>(epptr() - pptr()) < size) {
            Grow(size);
        }
        std::memcpy(pptr(), text, size);
        Advance(size);
        return count;
    }

  private:
    void Grow(std::size_t more) {
        std::size_t const used = static_cast<std::size_t>(pptr() - pbase());
        text_.resize(std::max(text_.size() * 2, used + more));
        setp(text_.data(), text_.data() + text_.size());
        Advance(used);
    }

    // pbump takes an int.
    void Advance(std::size_t count) {
        while (count > 0) {
            int const step = static_cast<int>(std::min<std::size_t>(count, INT_MAX));
            pbump(step);
            count -= static_cast<std::size_t>(step);
        }
    }

    std::string text_;
};

}  // namespace

struct Line::Composer {
    LineBuffer buffer;
    std::ostream stream{&buffer};
    bool busy = false;

    // The state a line written straight into std::clog would start with.
    void Start() {
        buffer.Reset();
        stream.clear();
        stream.flags(std::ios_base::skipws | std::ios_base::dec);
        stream.precision(6);
        stream.width(0);
        stream.fill(' ');
        std::locale const target = std::clog.getloc();
        if (stream.getloc() != target) {
            stream.imbue(target);
        }
        busy = true;
    }
};

namespace {

// Set once the thread's composer is destroyed at the thread's end, so that a destructor running
// after it that logs still gets a buffer.
thread_local bool tComposerGone = false;

struct ThreadComposer {
    Line::Composer composer;
    ~ThreadComposer() { tComposerGone = true; }
};

}  // namespace

Line::Line() : composer_(nullptr) {
    if (!tComposerGone) {
        thread_local ThreadComposer threadComposer;
        if (!threadComposer.composer.busy) {
            composer_ = &threadComposer.composer;
        }
    }
    if (composer_ == nullptr) {
        own_ = std::make_unique<Composer>();
        composer_ = own_.get();
    }
    composer_->Start();
}

Line::~Line() {
    composer_->busy = false;
}

std::ostream& Line::Stream() {
    return composer_->stream;
}

void Line::Write() {
    std::string_view const text = composer_->buffer.Text();
    Guard const guard;
    std::clog.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::clog.flush();
}

}  // namespace Logging
