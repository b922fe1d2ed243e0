#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::obs {

/// Receives a view's text, piece after piece.
using TextSink = std::function<void(std::string_view)>;

/// Where a view writes its text: a buffer handed to the sink whenever a piece of about `kPiece`
/// bytes is ready. A large fleet's view is tens of megabytes; written in pieces it is never held
/// whole, and the same buffer is filled again instead of fresh memory being touched for every
/// megabyte, which costs more than writing the text.
class ViewOutput {
public:
    static constexpr std::size_t kPiece = std::size_t{1} << 20;

    explicit ViewOutput(TextSink sink) : sink_(std::move(sink)) { text_.reserve(kPiece * 2); }
    ViewOutput(const ViewOutput&) = delete;
    ViewOutput& operator=(const ViewOutput&) = delete;
    ~ViewOutput() { flush(); }

    /// The buffer to append to.
    std::string& text() { return text_; }
    /// Called between rows or elements: hands the text on once a piece is ready.
    void boundary() {
        if (text_.size() >= kPiece) {
            flush();
        }
    }
    void flush() {
        if (!text_.empty()) {
            sink_(text_);
            text_.clear();
        }
    }

private:
    TextSink sink_;
    std::string text_;
};

}  // namespace velkor::obs
