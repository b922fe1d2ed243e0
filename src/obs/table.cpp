/*
 * Lays out terminal tables from UTF-8 cell text in two phases. Adding rows copies the cell text
 * into one shared string, records where each cell ends and widens the columns; rendering then
 * walks those offsets in the same order. Column widths are final only once the last row is in, so
 * rows are added before rendering. The string-returning and string-appending renderers both pass
 * through the one that writes to a `ViewOutput`.
 */
#include "obs/table.hpp"

#include <algorithm>
#include <string_view>

namespace velkor::obs {

namespace {

// The style's characters by role.
constexpr std::string_view kVertical = "│";
constexpr std::string_view kHorizontal = "─";
constexpr std::string_view kHeaderLeft = "╞";
constexpr std::string_view kHeaderLine = "═";
constexpr std::string_view kHeaderCross = "╪";
constexpr std::string_view kHeaderRight = "╡";
constexpr std::string_view kCellSeparator = "┆";
constexpr std::string_view kRowLine = "╌";
constexpr std::string_view kRowCross = "┼";
constexpr std::string_view kRowLeft = "├";
constexpr std::string_view kRowRight = "┤";
constexpr std::string_view kTopCross = "┬";
constexpr std::string_view kBottomCross = "┴";
constexpr std::string_view kTopLeft = "┌";
constexpr std::string_view kTopRight = "┐";
constexpr std::string_view kBottomLeft = "└";
constexpr std::string_view kBottomRight = "┘";

// The pieces of one horizontal rule. They are strings rather than chars because each of these
// glyphs takes three bytes in UTF-8.
struct RuleStyle {
    std::string_view left, line, cross, right;
};

// An empty cell still counts as one line, and a trailing line break opens another: "a\n" gives 2.
std::size_t line_count(std::string_view cell) {
    return 1 + static_cast<std::size_t>(std::count(cell.begin(), cell.end(), '\n'));
}

// Line `n` of a cell, empty past its last line.
std::string_view nth_line(std::string_view cell, std::size_t n) {
    for (; n > 0; --n) {
        auto nl = cell.find('\n');
        if (nl == std::string_view::npos) {
            return {};
        }
        // For "a\nb" and n = 1 this drops "a\n" and leaves "b"; for n = 2 the next search finds no
        // break and the result is empty.
        cell.remove_prefix(nl + 1);
    }
    return cell.substr(0, cell.find('\n'));
}

std::string rule(const std::vector<std::size_t>& widths, const RuleStyle& s) {
    std::string out(s.left);
    for (std::size_t c = 0; c < widths.size(); ++c) {
        if (c > 0) {
            out += s.cross;
        }
        // The extra 2 covers the space that `append_row` puts on either side of a cell, so widths
        // {3, 1} give runs of 5 and 3 glyphs and the crosses line up with the separators.
        for (std::size_t i = 0; i < widths[c] + 2; ++i) {
            out += s.line;
        }
    }
    out += s.right;
    out += '\n';
    return out;
}

// Needs one entry in `cells` and `right` for each width. The tallest cell sets the height of the
// row, and shorter cells are filled up with blank lines.
void append_row(std::string& out,
                const std::vector<std::string_view>& cells,
                const std::vector<std::size_t>& widths,
                const std::vector<bool>& right) {
    std::size_t height = 1;
    for (auto cell : cells) {
        height = std::max(height, line_count(cell));
    }
    for (std::size_t line = 0; line < height; ++line) {
        out += kVertical;
        for (std::size_t c = 0; c < widths.size(); ++c) {
            // With a height of 1 no cell holds a line break, so the cell is its own only line and
            // the search is skipped.
            std::string_view text = height == 1 ? cells[c] : nth_line(cells[c], line);
            // Unsigned subtraction: it relies on `widen` having measured each line of this cell,
            // so that the column is at least as wide as the text.
            std::size_t pad = widths[c] - display_width(text);
            if (c > 0) {
                out += kCellSeparator;
            }
            out += ' ';
            if (right[c]) {
                out.append(pad, ' ');
                out += text;
            } else {
                out += text;
                out.append(pad, ' ');
            }
            out += ' ';
        }
        out += kVertical;
        out += '\n';
    }
}

}  // namespace

std::size_t display_width(std::string_view text) {
    // Count the bytes that start a code point (everything but UTF-8 continuation bytes).
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // Continuation bytes have the form 10xxxxxx. "é" is 0xC3 0xA9, of which only the first
        // byte counts, giving 1.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// `headers_` is declared before `widths_` and so is initialized first, which lets `widths_` take
// its size from the moved-in headers.
Table::Table(std::vector<std::string> headers, std::vector<bool> right_aligned)
    : headers_(std::move(headers)), right_(std::move(right_aligned)), widths_(headers_.size(), 0) {
    // Rendering indexes the alignment by column, so a short list is filled up with left-aligned
    // columns and a long one is cut.
    right_.resize(headers_.size(), false);
    for (std::size_t c = 0; c < headers_.size(); ++c) {
        widen(c, headers_[c]);
    }
}

void Table::widen(std::size_t column, std::string_view cell) {
    // The line count is taken once, before `cell` is shortened below. "ab\nabcd" is measured as 2
    // and then 4, so the column becomes at least 4 wide, not 7.
    for (std::size_t n = line_count(cell); n > 0; --n) {
        auto nl = cell.find('\n');
        widths_[column] = std::max(widths_[column], display_width(cell.substr(0, nl)));
        cell.remove_prefix(nl == std::string_view::npos ? cell.size() : nl + 1);
    }
}

void Table::add_row(const std::vector<std::string>& cells) {
    for (std::size_t c = 0; c < headers_.size(); ++c) {
        std::string_view text = c < cells.size() ? std::string_view(cells[c]) : std::string_view{};
        cells_ += text;
        // An end is recorded even for a missing or empty cell, which keeps exactly one entry per
        // column for each row; `render_to` finds cells by that arithmetic. Cells "ab", "" and "c"
        // in an empty table record 2, 2 and 3.
        ends_.push_back(cells_.size());
        widen(c, text);
    }
    ++rows_;
}

void Table::reserve(std::size_t rows, std::size_t bytes_per_row) {
    // Counted on top of what is already stored. This affects capacity only, so a low estimate
    // costs further allocations and nothing else.
    cells_.reserve(cells_.size() + rows * bytes_per_row);
    ends_.reserve(ends_.size() + rows * headers_.size());
}

void Table::render_to(ViewOutput& out) const {
    const std::size_t columns = headers_.size();
    const std::string row_rule = rule(widths_, {kRowLeft, kRowLine, kRowCross, kRowRight});
    // This reference is used across the `boundary()` calls below, so `text()` has to keep
    // returning the same string object.
    std::string& text = out.text();
    text += rule(widths_, {kTopLeft, kHorizontal, kTopCross, kTopRight});
    std::vector<std::string_view> row(headers_.begin(), headers_.end());
    append_row(text, row, widths_, right_);
    std::size_t start = 0;
    for (std::size_t r = 0; r < rows_; ++r) {
        // The header rule is drawn together with the first data row, so a table without rows is
        // the header between its top and bottom borders.
        if (r == 0) {
            text += rule(widths_, {kHeaderLeft, kHeaderLine, kHeaderCross, kHeaderRight});
        } else {
            text += row_rule;
        }
        for (std::size_t c = 0; c < columns; ++c) {
            // The cells lie back to back, so a cell starts where the previous one ended, across
            // row ends too; `start` is therefore never reset.
            std::size_t end = ends_[r * columns + c];
            row[c] = std::string_view(cells_).substr(start, end - start);
            start = end;
        }
        append_row(text, row, widths_, right_);
        out.boundary();
    }
    text += rule(widths_, {kBottomLeft, kHorizontal, kBottomCross, kBottomRight});
}

void Table::render_to(std::string& out) const {
    // The sink appends, so text already in `out` stays in front of the table.
    ViewOutput pieces([&out](std::string_view piece) { out += piece; });
    render_to(pieces);
}

std::string Table::render() const {
    std::string out;
    render_to(out);
    return out;
}

Table obs_table(std::vector<std::string> headers, const std::vector<std::size_t>& right_aligned) {
    // Turns column numbers into one flag per column: {1} with three headers gives false, true,
    // false. The size is read here, before the headers are moved away.
    std::vector<bool> right(headers.size(), false);
    for (auto index : right_aligned) {
        if (index < right.size()) {
            right[index] = true;
        }
    }
    return Table(std::move(headers), std::move(right));
}

}  // namespace velkor::obs
