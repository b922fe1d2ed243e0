#include "models/json_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_set>

namespace velkor::models {

namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest is the
// detail a client can use.
std::string strip_exception_id(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        auto close = what.find("] ");
        if (close != std::string_view::npos) {
            what.remove_prefix(close + 2);
        }
    }
    return std::string(what);
}

// The top-level member names seen so far. Bodies have a handful, searched in a short list;
// past that, hash sets keep the search linear (a body may carry a hundred thousand members).
class KeyTracker {
public:
    explicit KeyTracker(std::vector<std::string>& repeated) : repeated_(repeated) {}

    void seen(const std::string& key) {
        if (sets_) {
            if (!sets_->keys.insert(key).second && sets_->repeated.insert(key).second) {
                repeated_.push_back(key);
            }
            return;
        }
        if (std::find(few_.begin(), few_.end(), key) == few_.end()) {
            if (few_.empty()) {
                few_.reserve(kFew + 1);  // once, and only for a document that has members
            }
            few_.push_back(key);
            if (few_.size() > kFew) {
                sets_.emplace();
                sets_->keys.insert(std::make_move_iterator(few_.begin()),
                                   std::make_move_iterator(few_.end()));
                sets_->repeated.insert(repeated_.begin(), repeated_.end());
                few_.clear();
            }
        } else if (std::find(repeated_.begin(), repeated_.end(), key) == repeated_.end()) {
            repeated_.push_back(key);
        }
    }

private:
    static constexpr std::size_t kFew = 16;
    struct Sets {
        std::unordered_set<std::string> keys;
        std::unordered_set<std::string> repeated;
    };
    std::vector<std::string>& repeated_;
    std::vector<std::string> few_;
    std::optional<Sets> sets_;
};

// Builds the document as the stock parser does, tracking the top-level member names on the
// way and refusing nesting past the limit. The stock parser, given a callback for that, keeps
// stacks of flags and a copy of the callback, which cost allocations on every request body.
class DomBuilder {
public:
    DomBuilder(json& root, KeyTracker& keys) : root_(root), keys_(keys) {}

    bool null() { return put(json(nullptr)) != nullptr; }
    bool boolean(bool value) { return put(json(value)) != nullptr; }
    bool number_integer(json::number_integer_t value) { return put(json(value)) != nullptr; }
    bool number_unsigned(json::number_unsigned_t value) { return put(json(value)) != nullptr; }
    bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
        return put(json(value)) != nullptr;
    }
    bool string(json::string_t& value) { return put(json(value)) != nullptr; }
    bool binary(json::binary_t& value) { return put(json(value)) != nullptr; }

    bool start_object(std::size_t /*size*/) { return open(json::value_t::object); }
    bool start_array(std::size_t /*size*/) { return open(json::value_t::array); }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool key(json::string_t& name) {
        if (open_.size() == 1) {
            keys_.seen(name);
        }
        // A repeated name lands on the member already there: the last one is kept.
        member_ = &(*open_.back())[name];
        return true;
    }

    bool parse_error(std::size_t /*position*/,
                     const std::string& /*token*/,
                     const json::exception& e) {
        error_ = strip_exception_id(e.what());
        return false;
    }

    /// Why the text was refused, once parsing stopped early.
    std::string error() const {
        if (too_deep_) {
            return fmt::format("recursion limit exceeded (nesting deeper than {})", kMaxJsonDepth);
        }
        return error_;
    }

private:
    bool open(json::value_t type) {
        // `open_` holds the containers already open around this one.
        if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
            too_deep_ = true;
            return false;
        }
        open_.push_back(put(json(type)));
        return true;
    }

    json* put(json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    json& root_;
    KeyTracker& keys_;
    std::vector<json*> open_;
    json* member_ = nullptr;
    std::string error_;
    bool too_deep_ = false;
};

}  // namespace

boost::system::result<ParsedJson, SyntaxError> parse_json_text(std::string_view text) {
    ParsedJson out;
    // Repeated members are found while parsing: the finished document keeps only the last one.
    KeyTracker keys(out.repeated);
    DomBuilder builder(out.value, keys);
    if (!json::sax_parse(text.begin(), text.end(), &builder)) {
        return SyntaxError{builder.error()};
    }
    return out;
}

}  // namespace velkor::models
