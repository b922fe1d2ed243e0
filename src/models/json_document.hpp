#pragma once

// Building a document from the parser's events, for readers that check the text on the way.

#include <cstddef>
#include <string>
#include <vector>

#include "models/json_fields.hpp"

namespace velkor::models {

/// Builds a document through the library's public handler interface, as `json::parse` does (a
/// repeated member keeps its last value), refusing nesting deeper than `max_depth`. Readers
/// that check more derive from it: the request-body reader notes the top-level names, the
/// console refuses numbers too large for a double.
class DocumentBuilder : public nlohmann::json_sax<json> {
public:
    DocumentBuilder(json& out, std::size_t max_depth) : root_(out), max_depth_(max_depth) {}

    bool null() override { return put(json(nullptr)) != nullptr; }
    bool boolean(bool value) override { return put(json(value)) != nullptr; }
    bool number_integer(number_integer_t value) override { return put(json(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) override { return put(json(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t& /*text*/) override {
        return put(json(value)) != nullptr;
    }
    bool string(string_t& value) override { return put(json(std::move(value))) != nullptr; }
    // Text JSON has no binary values.
    bool binary(binary_t& /*value*/) override { return false; }
    bool start_object(std::size_t /*size*/) override { return open(json::value_t::object); }
    bool start_array(std::size_t /*size*/) override { return open(json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override;
    bool parse_error(std::size_t /*position*/,
                     const std::string& /*token*/,
                     const nlohmann::detail::exception& e) override;

    /// Whether parsing stopped at a container nested too deep.
    bool too_deep() const { return too_deep_; }
    /// The parser's message when it stopped at a syntax error.
    const std::string& syntax_error() const { return syntax_error_; }

protected:
    /// Each member name of the top-level object, in order, repeats included.
    virtual void top_level_key(const std::string& /*name*/) {}

private:
    json* put(json value);
    bool open(json::value_t type);
    bool close() {
        open_.pop_back();
        return true;
    }

    json& root_;
    std::size_t max_depth_;
    std::vector<json*> open_;  // the containers open around the next value
    json* member_ = nullptr;   // the open object's member the next value fills
    std::string syntax_error_;
    bool too_deep_ = false;
};

}  // namespace velkor::models
