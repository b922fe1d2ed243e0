#include "models/json_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_set>

namespace velkor::models {

namespace {

struct TooDeep {};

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

}  // namespace

boost::system::result<ParsedJson, SyntaxError> parse_json_text(std::string_view text) {
    ParsedJson out;
    // Repeated members are found while parsing: the finished document keeps only the last one.
    KeyTracker keys(out.repeated);
    // One pointer captured: the parser copies its callback, and so no copy allocates.
    KeyTracker* tracker = &keys;
    auto callback = [tracker](int depth, json::parse_event_t event, json& parsed) {
        // `depth` counts the containers already open around this event.
        bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= kMaxJsonDepth) {
            throw TooDeep{};
        }
        if (event == json::parse_event_t::key && depth == 1) {
            tracker->seen(parsed.get_ref<const std::string&>());
        }
        return true;
    };
    try {
        out.value = json::parse(text.begin(), text.end(), callback);
    } catch (const json::exception& e) {
        return SyntaxError{strip_exception_id(e.what())};
    } catch (const TooDeep&) {
        return SyntaxError{
            fmt::format("recursion limit exceeded (nesting deeper than {})", kMaxJsonDepth)};
    }
    return out;
}

}  // namespace velkor::models
