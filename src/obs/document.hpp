#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::obs {

/// A document's values as the parser reports them, in document order, turned into its canonical
/// compact text once the document is complete. Canonical: no white space, the members of every
/// object sorted by name (bytes compared as unsigned) with a repeated name kept only at its last
/// occurrence, numbers in their shortest form. That is the order and the values of the library's
/// own object type, so a printed canonical text reads exactly like the printed document, and it
/// is about as long as the stored text: a large fleet is kept once, compactly, and printed
/// without being parsed again.
class CanonicalBuilder {
public:
    void clear();

    void null();
    void boolean(bool value);
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    void floating(double value);
    void string(std::string_view value);
    /// A member's name: the next value is that member's.
    void key(std::string_view name);
    void open_object();
    void open_array();
    void close();

    /// The canonical text of the (complete) document.
    std::string text();

private:
    enum class Kind : std::uint8_t {
        Null,
        False,
        True,
        Integer,
        Unsigned,
        Float,
        String,
        Object,
        Array
    };
    struct Node {
        Kind kind = Kind::Null;
        // String: its length in `strings_`; Object and Array: the index past their last node.
        std::uint32_t aux = 0;
        union {
            std::int64_t i;
            std::uint64_t u;
            double d;
            std::uint64_t offset;  // String: where it starts in `strings_`
        };
    };
    struct Member {
        std::string_view name;
        std::size_t value;
    };

    void add(Kind kind);
    std::size_t skip(std::size_t index) const;
    std::string_view text_of(const Node& node) const;
    std::size_t write(std::string& out, std::size_t index);

    std::vector<Node> nodes_;
    std::string strings_;
    std::vector<std::uint32_t> open_;
    std::vector<Member> members_;  // the members of the objects being written, innermost last
    std::string scratch_;
};

/// The canonical value `value` (one whole value) printed in the library's `dump(2)` layout, its
/// first line indented by the caller, the others by `depth` and more.
void write_pretty_canonical(std::string& out, std::string_view value, std::size_t depth);

/// The end of the canonical value that starts at `pos`.
std::size_t canonical_value_end(std::string_view text, std::size_t pos);

/// The value of the member `name` of a canonical object, or empty when `object` is not an object
/// or has no such member.
std::string_view canonical_member(std::string_view object, std::string_view name);

/// The elements of a canonical array, in order; none when `array` is not an array.
std::vector<std::string_view> canonical_elements(std::string_view array);

/// A member added to a printed object, replacing one of the same name.
struct ExtraMember {
    /// Lower-case letters and `_` only: see `write_pretty_with_members`.
    std::string_view name;
    /// The value's text as it is printed.
    std::string_view value;
};

/// The canonical object `object` printed like `write_pretty_canonical`, with `extra` (sorted by
/// name) merged into its members in name order, each replacing a member of its name.
void write_pretty_with_members(std::string& out,
                               std::string_view object,
                               std::size_t depth,
                               const std::vector<ExtraMember>& extra);

}  // namespace velkor::obs
