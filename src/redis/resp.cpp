#include "redis/resp.hpp"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

namespace velkor::redis {

namespace resp {

void encode(std::string& out, std::span<const std::string_view> args) {
    fmt::format_to(std::back_inserter(out), "*{}\r\n", args.size());
    for (auto arg : args) {
        fmt::format_to(std::back_inserter(out), "${}\r\n", arg.size());
        out.append(arg);
        out.append("\r\n");
    }
}

namespace {

RespValue convert(const redisReply* r) {
    switch (r->type) {
        case REDIS_REPLY_STATUS:
            return {SimpleString{std::string(r->str, r->len)}};
        case REDIS_REPLY_ERROR:
            return {ErrorReply{std::string(r->str, r->len)}};
        case REDIS_REPLY_INTEGER:
            return {static_cast<std::int64_t>(r->integer)};
        case REDIS_REPLY_STRING:
            return {BulkString{std::string(r->str, r->len)}};
        case REDIS_REPLY_ARRAY: {
            RespArray items;
            items.reserve(r->elements);
            for (std::size_t i = 0; i < r->elements; ++i) {
                items.push_back(convert(r->element[i]));
            }
            return {std::move(items)};
        }
        default:
            return {Nil{}};
    }
}

// hiredis allocates an array's element table as soon as it reads the length line, so a bogus
// length would ask for gigabytes before any element arrives. Lengths beyond this are refused.
constexpr int kMaxArrayElements = 1 << 24;

redisReplyObjectFunctions* guarded_functions(const redisReplyObjectFunctions* defaults) {
    static redisReplyObjectFunctions guarded = *defaults;
    static void* (*create_array)(const redisReadTask*, int) = defaults->createArray;
    guarded.createArray = [](const redisReadTask* task, int elements) -> void* {
        if (elements < 0 || elements > kMaxArrayElements) {
            return nullptr;  // reported by the reader as out of memory
        }
        return create_array(task, elements);
    };
    return &guarded;
}

}  // namespace

struct Parser::Reader {
    redisReader* raw = create();
    static redisReader* create() {
        redisReader* r = redisReaderCreate();
        if (r != nullptr) {
            r->fn = guarded_functions(r->fn);
        }
        return r;
    }
    ~Reader() {
        if (raw != nullptr) {
            redisReaderFree(raw);
        }
    }
};

Parser::Parser() : reader_(std::make_unique<Reader>()) {
    if (reader_->raw == nullptr) {
        throw std::bad_alloc();
    }
}
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

void Parser::feed(std::string_view bytes) {
    if (!bytes.empty()) {
        redisReaderFeed(reader_->raw, bytes.data(), bytes.size());
    }
}

RedisResult<std::optional<RespValue>> Parser::next() {
    void* reply = nullptr;
    if (redisReaderGetReply(reader_->raw, &reply) != REDIS_OK) {
        return RedisError{RedisError::Kind::Protocol,
                          fmt::format("protocol error: {}", reader_->raw->errstr)};
    }
    if (reply == nullptr) {
        return std::optional<RespValue>{};
    }
    auto* r = static_cast<redisReply*>(reply);
    RespValue value = convert(r);
    freeReplyObject(r);
    return std::optional<RespValue>{std::move(value)};
}

}  // namespace resp

std::string_view shape_name(const RespValue& v) {
    switch (v.value.index()) {
        case 0:
            return "simple string";
        case 1:
            return "error";
        case 2:
            return "integer";
        case 3:
            return "bulk string";
        case 4:
            return "nil";
        default:
            return "array";
    }
}

namespace {

RedisError unexpected(const RespValue& v, std::string_view wanted) {
    if (const auto* err = std::get_if<ErrorReply>(&v.value)) {
        return {RedisError::Kind::Reply, err->text};
    }
    return {RedisError::Kind::Type,
            fmt::format(
                "Response was of incompatible type: expected {}, got {}", wanted, shape_name(v))};
}

std::optional<std::string> take_text(RespValue& v) {
    if (auto* b = std::get_if<BulkString>(&v.value)) {
        return std::move(b->bytes);
    }
    if (auto* s = std::get_if<SimpleString>(&v.value)) {
        return std::move(s->text);
    }
    return std::nullopt;
}

}  // namespace

RedisResult<std::int64_t> as_integer(RespValue v) {
    if (const auto* i = std::get_if<std::int64_t>(&v.value)) {
        return *i;
    }
    return unexpected(v, "integer");
}

RedisResult<std::string> as_string(RespValue v) {
    if (auto text = take_text(v)) {
        return std::move(*text);
    }
    if (const auto* i = std::get_if<std::int64_t>(&v.value)) {
        return std::to_string(*i);
    }
    return unexpected(v, "string");
}

RedisResult<std::optional<std::string>> as_optional_string(RespValue v) {
    if (std::holds_alternative<Nil>(v.value)) {
        return std::optional<std::string>{};
    }
    auto s = as_string(std::move(v));
    if (!s) {
        return s.error();
    }
    return std::optional<std::string>{std::move(*s)};
}

RedisResult<std::vector<std::string>> as_string_list(RespValue v) {
    auto* items = std::get_if<RespArray>(&v.value);
    if (items == nullptr) {
        return unexpected(v, "array");
    }
    std::vector<std::string> out;
    out.reserve(items->size());
    for (auto& item : *items) {
        auto text = take_text(item);
        if (!text) {
            return unexpected(item, "string");
        }
        out.push_back(std::move(*text));
    }
    return out;
}

RedisResult<std::vector<std::optional<std::string>>> as_optional_string_list(RespValue v) {
    auto* items = std::get_if<RespArray>(&v.value);
    if (items == nullptr) {
        return unexpected(v, "array");
    }
    std::vector<std::optional<std::string>> out;
    out.reserve(items->size());
    for (auto& item : *items) {
        if (std::holds_alternative<Nil>(item.value)) {
            out.emplace_back();
            continue;
        }
        auto text = take_text(item);
        if (!text) {
            return unexpected(item, "string");
        }
        out.emplace_back(std::move(*text));
    }
    return out;
}

RedisResult<std::vector<std::pair<std::string, std::string>>> as_string_map(RespValue v) {
    auto list = as_string_list(std::move(v));
    if (!list) {
        return list.error();
    }
    if (list->size() % 2 != 0) {
        return RedisError{RedisError::Kind::Type,
                          "Response was of incompatible type: odd number of map elements"};
    }
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(list->size() / 2);
    for (std::size_t i = 0; i < list->size(); i += 2) {
        out.emplace_back(std::move((*list)[i]), std::move((*list)[i + 1]));
    }
    return out;
}

}  // namespace velkor::redis
