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

// In the parser's words for other text after the value: "parse error at line 1, column 12:
// syntax error while parsing value - unexpected NUL byte; expected end of input".
std::string trailing_nul_detail(std::string_view text, std::size_t at) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format(
        "parse error at line {}, column {}: syntax error while parsing value - unexpected NUL "
        "byte; expected end of input",
        line,
        column);
}

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void skip_space(std::string_view text, std::size_t& at) {
    while (at < text.size() && is_json_space(text[at])) {
        ++at;
    }
}

// A string of printable ASCII without escapes, from the opening quote at `at`; its characters.
std::optional<std::string_view> plain_string(std::string_view text, std::size_t& at) {
    if (at >= text.size() || text[at] != '"') {
        return std::nullopt;
    }
    std::size_t begin = ++at;
    for (; at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') {
            return text.substr(begin, at++ - begin);
        }
        if (c < 0x20 || c > 0x7e || c == '\\') {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// A non-negative integer without a fraction or exponent; JSON allows no leading zero.
std::optional<std::string_view> plain_integer(std::string_view text, std::size_t& at) {
    std::size_t begin = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        ++at;
    }
    std::string_view digits = text.substr(begin, at - begin);
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) {
        return std::nullopt;
    }
    if (at < text.size() && (text[at] == '.' || text[at] == 'e' || text[at] == 'E')) {
        return std::nullopt;
    }
    return digits;
}

}  // namespace

const PlainMember* PlainObject::find(std::string_view name) const {
    for (std::size_t i = 0; i < size; ++i) {
        if (members[i].name == name) {
            return &members[i];
        }
    }
    return nullptr;
}

std::optional<PlainObject> scan_plain_object(std::string_view text) {
    PlainObject object;
    std::size_t at = 0;
    skip_space(text, at);
    if (at >= text.size() || text[at++] != '{') {
        return std::nullopt;
    }
    skip_space(text, at);
    if (at < text.size() && text[at] == '}') {
        ++at;
    } else {
        for (;;) {
            auto name = plain_string(text, at);
            if (!name || object.find(*name) != nullptr || object.size == PlainObject::kMaxMembers) {
                return std::nullopt;
            }
            skip_space(text, at);
            if (at >= text.size() || text[at++] != ':') {
                return std::nullopt;
            }
            skip_space(text, at);
            PlainMember& member = object.members[object.size++];
            member.name = *name;
            member.is_string = at < text.size() && text[at] == '"';
            auto value = member.is_string ? plain_string(text, at) : plain_integer(text, at);
            if (!value) {
                return std::nullopt;
            }
            member.value = *value;
            skip_space(text, at);
            if (at >= text.size()) {
                return std::nullopt;
            }
            char next = text[at++];
            if (next == '}') {
                break;
            }
            if (next != ',') {
                return std::nullopt;
            }
            skip_space(text, at);
        }
    }
    skip_space(text, at);
    if (at != text.size()) {
        return std::nullopt;
    }
    return object;
}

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
    // The parser takes a NUL byte for the end of the input (C strings end there), so a value
    // followed by one and anything at all would pass. A NUL inside the value fails above, so
    // one found now follows the value.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        return SyntaxError{trailing_nul_detail(text, nul)};
    }
    return out;
}

}  // namespace velkor::models
