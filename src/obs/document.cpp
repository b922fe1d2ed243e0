/*
 * Builds canonical JSON (no spaces, members sorted by name, one value per name) and works on such
 * text without parsing it into a tree. The builder records values as a flat list of nodes in
 * document order, with their characters in one shared buffer; sorting and dropping of duplicates
 * happen only when the text is written. The free functions find members and elements or indent the
 * text by scanning for quotes and brackets. They rely on complete, compact input: most scans have
 * no end check of their own.
 */
#include "obs/document.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "models/json_writer.hpp"

namespace velkor::obs {

namespace {

template <class Integer>
void write_integer(std::string& out, Integer value) {
    // The longest 64-bit value takes 20 characters, sign included, so the conversion always fits
    // and its error code is not looked at.
    char digits[24];
    auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out.append(digits, end);
}

// Past the closing quote of the string that starts at `pos`.
std::size_t string_end(std::string_view text, std::size_t pos) {
    ++pos;
    while (text[pos] != '"') {
        pos += text[pos] == '\\' ? 2 : 1;
    }
    return pos + 1;
}

bool is_structural(char c) {
    return c == ',' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']' || c == '"';
}

// `depth` counts spaces, not levels; callers change it in steps of 2.
void indent(std::string& out, std::size_t depth) {
    out.push_back('\n');
    out.append(depth, ' ');
}

// Every member of a canonical object: `on_member(name_with_quotes, value)`.
template <class OnMember>
void for_each_member(std::string_view object, OnMember on_member) {
    if (object.size() < 2 || object.front() != '{' || object[1] == '}') {
        return;
    }
    std::size_t pos = 1;
    for (;;) {
        // `name_end` is the index of the colon. In {"a":1,"b":2} the first name spans 1 to 4, its
        // value 5 to 6, and the comma at 6 puts the next name at 7.
        std::size_t name_end = string_end(object, pos);
        std::size_t value_end = canonical_value_end(object, name_end + 1);
        on_member(object.substr(pos, name_end - pos),
                  object.substr(name_end + 1, value_end - name_end - 1));
        if (object[value_end] != ',') {
            return;
        }
        pos = value_end + 1;
    }
}

}  // namespace

void CanonicalBuilder::clear() {
    nodes_.clear();
    strings_.clear();
    open_.clear();
    members_.clear();
}

void CanonicalBuilder::add(Kind kind) {
    // The new node is the last one, where the callers then fill in its value.
    nodes_.emplace_back();
    nodes_.back().kind = kind;
    nodes_.back().u = 0;
}

void CanonicalBuilder::null() {
    add(Kind::Null);
}

void CanonicalBuilder::boolean(bool value) {
    add(value ? Kind::True : Kind::False);
}

void CanonicalBuilder::integer(std::int64_t value) {
    add(Kind::Integer);
    nodes_.back().i = value;
}

void CanonicalBuilder::unsigned_integer(std::uint64_t value) {
    add(Kind::Unsigned);
    nodes_.back().u = value;
}

void CanonicalBuilder::floating(double value) {
    add(Kind::Float);
    nodes_.back().d = value;
}

void CanonicalBuilder::string(std::string_view value) {
    add(Kind::String);
    // An offset rather than a pointer, because `strings_` may move as it grows. The length is kept
    // in 32 bits, as node indexes are.
    nodes_.back().offset = strings_.size();
    nodes_.back().aux = static_cast<std::uint32_t>(value.size());
    strings_ += value;
}

void CanonicalBuilder::key(std::string_view name) {
    // A name is an ordinary string node. Only its place marks it as one, so inside an object each
    // key must be followed by exactly one value.
    string(name);
}

void CanonicalBuilder::open_object() {
    // Taken before the node is added, so this is the container's own index, which `close` needs.
    open_.push_back(static_cast<std::uint32_t>(nodes_.size()));
    add(Kind::Object);
}

void CanonicalBuilder::open_array() {
    open_.push_back(static_cast<std::uint32_t>(nodes_.size()));
    add(Kind::Array);
}

void CanonicalBuilder::close() {
    // Stores the index just past the container's last descendant, which lets `skip` and `write`
    // step over it. For [1,[2]] the nodes are 0 to 3 and both arrays get 4. Each call needs a
    // matching open.
    nodes_[open_.back()].aux = static_cast<std::uint32_t>(nodes_.size());
    open_.pop_back();
}

std::size_t CanonicalBuilder::skip(std::size_t index) const {
    const Node& node = nodes_[index];
    return node.kind == Kind::Object || node.kind == Kind::Array ? node.aux : index + 1;
}

std::string_view CanonicalBuilder::text_of(const Node& node) const {
    return std::string_view(strings_).substr(node.offset, node.aux);
}

std::string CanonicalBuilder::text() {
    scratch_.clear();
    // Only the value at node 0 is written, so a document is one top-level value whose containers
    // have all been closed. Without nodes the text is empty.
    if (!nodes_.empty()) {
        write(scratch_, 0);
    }
    // Copied at its exact size, which is about that of the stored text whose memory has just
    // been given back: the copy fits there instead of taking fresh pages.
    return scratch_;
}

// Appends the value at `index` and returns the index of the node after it, nested values included.
// It calls itself for each level of nesting.
std::size_t CanonicalBuilder::write(std::string& out, std::size_t index) {
    const Node& node = nodes_[index];
    switch (node.kind) {
        case Kind::Null:
            out += "null";
            break;
        case Kind::False:
            out += "false";
            break;
        case Kind::True:
            out += "true";
            break;
        case Kind::Integer:
            write_integer(out, node.i);
            break;
        case Kind::Unsigned:
            write_integer(out, node.u);
            break;
        case Kind::Float:
            out += models::shortest_double_text(node.d);
            break;
        case Kind::String:
            models::write_json_string(out, text_of(node));
            break;
        case Kind::Array: {
            const std::size_t end = node.aux;
            out.push_back('[');
            for (std::size_t i = index + 1; i < end;) {
                if (i != index + 1) {
                    out.push_back(',');
                }
                i = write(out, i);
            }
            out.push_back(']');
            return end;
        }
        case Kind::Object: {
            const std::size_t end = node.aux;
            // The members go on a stack shared with the objects inside this one, which push
            // theirs above and take them off again before this loop goes on.
            const std::size_t base = members_.size();
            // `i` stands on a name and `i + 1` on its value. For {"b":1,"a":[2]} it goes 1, 3, 6,
            // stepping over the whole array.
            for (std::size_t i = index + 1; i < end; i = skip(i + 1)) {
                members_.push_back({text_of(nodes_[i]), i + 1});
            }
            // The sort must be stable: equal names keep the order they were added in, so the last
            // of a run is the latest.
            std::stable_sort(members_.begin() + static_cast<std::ptrdiff_t>(base),
                             members_.end(),
                             [](const Member& a, const Member& b) { return a.name < b.name; });
            const std::size_t top = members_.size();
            bool first = true;
            out.push_back('{');
            for (std::size_t m = base; m < top; ++m) {
                // A copy, since writing the value may push members of inner objects and move the
                // stack's memory.
                const Member member = members_[m];
                if (m + 1 < top && members_[m + 1].name == member.name) {
                    continue;  // a later occurrence of the name replaces this one
                }
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                models::write_json_string(out, member.name);
                out.push_back(':');
                write(out, member.value);
            }
            out.push_back('}');
            // Gives the enclosing object its stack back as it was.
            members_.resize(base);
            return end;
        }
    }
    return index + 1;
}

// Returns the index just past the value that starts at `pos`. A scalar takes one pass; a container
// goes on until its own bracket brings `depth` back to 0. Strings are jumped whole, so the bracket
// inside ["]"] is not counted.
std::size_t canonical_value_end(std::string_view text, std::size_t pos) {
    std::size_t depth = 0;
    do {
        char c = text[pos];
        if (c == '"') {
            pos = string_end(text, pos);
        } else if (c == '{' || c == '[') {
            ++depth;
            ++pos;
        } else if (c == '}' || c == ']') {
            --depth;
            ++pos;
        } else if (depth > 0) {
            ++pos;  // ',' and ':' inside, or a part of a number or word
        } else {
            // A number or word may be the entire text, so this scan also stops at the end.
            while (pos < text.size() && !is_structural(text[pos])) {
                ++pos;
            }
        }
    } while (depth > 0);
    return pos;
}

// `depth` is the indentation of the line the value starts on. That line is not indented here,
// because the value usually follows a name.
void write_pretty_canonical(std::string& out, std::string_view value, std::size_t depth) {
    std::size_t i = 0;
    while (i < value.size()) {
        const char c = value[i];
        switch (c) {
            case '"': {
                std::size_t end = string_end(value, i);
                out.append(value.data() + i, end - i);
                i = end;
                break;
            }
            case '{':
            case '[':
                // An empty container stays on one line as "{}" or "[]".
                if (value[i + 1] == (c == '{' ? '}' : ']')) {
                    out.append(value.data() + i, 2);
                    i += 2;
                    break;
                }
                out.push_back(c);
                depth += 2;
                indent(out, depth);
                ++i;
                break;
            case '}':
            case ']':
                // Lowered before the line break, so the closing bracket lines up with the line
                // that opened it.
                depth -= 2;
                indent(out, depth);
                out.push_back(c);
                ++i;
                break;
            case ',':
                out.push_back(',');
                indent(out, depth);
                ++i;
                break;
            case ':':
                out += ": ";
                ++i;
                break;
            default: {
                std::size_t end = i + 1;
                while (end < value.size() && !is_structural(value[end])) {
                    ++end;
                }
                out.append(value.data() + i, end - i);
                i = end;
            }
        }
    }
}

std::string_view canonical_member(std::string_view object, std::string_view name) {
    std::string_view found;
    for_each_member(object, [&](std::string_view quoted, std::string_view value) {
        // The name is compared as written in the text, escapes included. A value is never empty,
        // so an empty result means there is no such member.
        if (found.empty() && quoted.substr(1, quoted.size() - 2) == name) {
            found = value;
        }
    });
    return found;
}

// The elements are views into `array` and must not outlive its text. [1,[2,3]] gives "1" and
// "[2,3]"; an empty array, or text that is not an array, gives none.
std::vector<std::string_view> canonical_elements(std::string_view array) {
    std::vector<std::string_view> out;
    if (array.size() < 2 || array.front() != '[' || array[1] == ']') {
        return out;
    }
    std::size_t pos = 1;
    for (;;) {
        std::size_t end = canonical_value_end(array, pos);
        out.push_back(array.substr(pos, end - pos));
        if (array[end] != ',') {
            return out;
        }
        pos = end + 1;
    }
}

// Merges two lists in name order, so `extra` must be sorted by name. Its names and values are
// copied as they are: names must need no escaping, and values must already be JSON indented for
// `inner`.
void write_pretty_with_members(std::string& out,
                               std::string_view object,
                               std::size_t depth,
                               const std::vector<ExtraMember>& extra) {
    const std::size_t inner = depth + 2;
    bool first = true;
    // `name` with its quotes when `canonical`, else without them.
    auto member = [&](std::string_view name, std::string_view value, bool canonical) {
        // The first member brings the opening brace, so if none is written `first` is still true
        // at the end and "{}" is put out instead.
        out += first ? "{" : ",";
        first = false;
        indent(out, inner);
        if (canonical) {
            out += name;
            out += ": ";
            write_pretty_canonical(out, value, inner);
        } else {
            out.push_back('"');
            out += name;
            out += "\": ";
            out += value;
        }
    };
    auto add_extra = [&](const ExtraMember& e) { member(e.name, e.value, false); };
    std::size_t next = 0;
    for_each_member(object, [&](std::string_view quoted, std::string_view value) {
        // The name as written, escapes included, compares with an extra name as the name itself
        // would: an escape starts with '\', below every character of an extra name, where the
        // escaped character is too (it is '"', '\' or a control character).
        std::string_view name = quoted.substr(1, quoted.size() - 2);
        while (next < extra.size() && extra[next].name < name) {
            add_extra(extra[next++]);
        }
        // On equal names the extra member replaces the object's own. With {"a":1,"c":3} and extras
        // b and c, the result has the object's a, then both extras.
        if (next < extra.size() && extra[next].name == name) {
            add_extra(extra[next++]);
            return;
        }
        member(quoted, value, true);
    });
    // Extras that sort behind the object's last name, or all of them when the object has no
    // members.
    while (next < extra.size()) {
        add_extra(extra[next++]);
    }
    if (first) {
        out += "{}";
        return;
    }
    indent(out, depth);
    out.push_back('}');
}

}  // namespace velkor::obs
