#include "models/json_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_set>

#include "models/json_document.hpp"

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

// The request-body reader's builder: notes the top-level member names as they come.
class BodyBuilder final : public DocumentBuilder {
public:
    BodyBuilder(json& out, KeyTracker& keys)
        : DocumentBuilder(out, static_cast<std::size_t>(kMaxJsonDepth)), keys_(keys) {}

private:
    void top_level_key(const std::string& name) override { keys_.seen(name); }

    KeyTracker& keys_;
};

}  // namespace

boost::system::result<ParsedJson, SyntaxError> parse_json_text(std::string_view text) {
    ParsedJson out;
    // Repeated members are found while parsing: the finished document keeps only the last one.
    KeyTracker keys(out.repeated);
    BodyBuilder builder(out.value, keys);
    if (!json::sax_parse(text.begin(), text.end(), &builder)) {
        if (builder.too_deep()) {
            return SyntaxError{
                fmt::format("recursion limit exceeded (nesting deeper than {})", kMaxJsonDepth)};
        }
        return SyntaxError{strip_exception_id(builder.syntax_error())};
    }
    return out;
}

}  // namespace velkor::models
