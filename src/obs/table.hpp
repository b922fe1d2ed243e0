#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "obs/output.hpp"

namespace velkor::obs {

/// A terminal table in the console's one style: light box borders, a double rule under the
/// header, dashed rules and separators between rows, one space of padding, columns as wide as
/// their widest cell. Built completely before it is rendered.
class Table {
public:
    Table(std::vector<std::string> headers, std::vector<bool> right_aligned);

    /// Adds a row; missing cells are empty, extra cells are dropped.
    void add_row(const std::vector<std::string>& cells);
    std::size_t row_count() const { return rows_; }

    /// The whole table, each line ending in a line break. A cell holding line breaks spans
    /// several lines of its row.
    std::string render() const;
    /// The same, appended to `out`.
    void render_to(std::string& out) const;
    /// The same, written to `out` row by row.
    void render_to(ViewOutput& out) const;
    /// Room for `rows` rows of about `bytes_per_row` bytes of cell text.
    void reserve(std::size_t rows, std::size_t bytes_per_row);

private:
    void widen(std::size_t column, std::string_view cell);

    std::vector<std::string> headers_;
    std::vector<bool> right_;
    std::vector<std::size_t> widths_;
    // The data cells' texts back to back, and where each cell ends, row after row: a large
    // table is two allocations rather than one per cell.
    std::string cells_;
    std::vector<std::size_t> ends_;
    std::size_t rows_ = 0;
};

/// An empty table with its header set and the listed columns (counted from 0) right-aligned,
/// header cells included. Indices beyond the last column are ignored.
Table obs_table(std::vector<std::string> headers, const std::vector<std::size_t>& right_aligned);

/// Characters as a terminal counts them: UTF-8 code points.
std::size_t display_width(std::string_view text);

}  // namespace velkor::obs
