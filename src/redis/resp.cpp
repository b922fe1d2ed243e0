/*
 * Turns raw RESP bytes into reply values, and reply values into the C++ types callers ask for. The
 * hiredis reader parses what `feed` gives it and calls the create functions here, which build the
 * value tree in place; `next` then moves each finished tree out. The `as_` readers take such a
 * value by value, move its text out rather than copy it, and send mismatches through one helper,
 * so a server error keeps its own text.
 */
#include "redis/resp.hpp"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

namespace velkor::redis {

namespace resp {

namespace {

// The reader builds `RespValue`s itself. A child is written into the slot of its parent array,
// which is sized when the array's length line arrives and never moves.

// hiredis allocates an array's element table as soon as it reads the length line, so a bogus
// length would ask for gigabytes before any element arrives. Lengths beyond this are refused.
constexpr int kMaxArrayElements = 1 << 24;

// The pointer returned here is what hiredis hands back as `task->parent->obj` when the children of
// an array arrive, so it must stay valid until the whole reply is read. Nothing may throw past
// this point, because the caller is C code.
RespValue* place(const redisReadTask* task, RespValue value) noexcept {
    try {
        // Only the root of a reply is allocated on its own. It is released by `free_reply` if the
        // reply is abandoned, or by `next` once it is complete.
        if (task->parent == nullptr) {
            return new RespValue(std::move(value));
        }
        auto* parent = static_cast<RespValue*>(task->parent->obj);
        auto& slot = std::get<RespArray>(parent->value)[static_cast<std::size_t>(task->idx)];
        slot = std::move(value);
        return &slot;
    } catch (...) {
        return nullptr;  // reported by the reader as out of memory
    }
}

void* create_string(const redisReadTask* task, char* str, std::size_t len) {
    try {
        // The length decides where the text ends, so bulk strings may contain zero bytes.
        std::string text(str, len);
        switch (task->type) {
            case REDIS_REPLY_ERROR:
                return place(task, {ErrorReply{std::move(text)}});
            case REDIS_REPLY_STATUS:
                return place(task, {SimpleString{std::move(text)}});
            default:
                return place(task, {BulkString{std::move(text)}});
        }
    } catch (...) {
        return nullptr;
    }
}

void* create_array(const redisReadTask* task, int elements) {
    // The check comes before the vector is sized; a null return makes the reader fail, and `next`
    // reports that as a protocol error.
    if (elements < 0 || elements > kMaxArrayElements) {
        return nullptr;
    }
    try {
        // Each slot starts as an empty `SimpleString`, the variant's first alternative, until
        // `place` overwrites it with the child of that index.
        return place(task, {RespArray(static_cast<std::size_t>(elements))});
    } catch (...) {
        return nullptr;
    }
}

void* create_integer(const redisReadTask* task, long long value) {
    return place(task, {static_cast<std::int64_t>(value)});
}

void* create_nil(const redisReadTask* task) {
    return place(task, {Nil{}});
}

// Called for whole replies only: children belong to their parent.
void free_reply(void* reply) {
    delete static_cast<RespValue*>(reply);
}

redisReplyObjectFunctions kReplyFunctions = {
    create_string, create_array, create_integer, create_nil, free_reply};

}  // namespace

struct Parser::Reader {
    redisReader* raw = create();
    static redisReader* create() { return redisReaderCreateWithFunctions(&kReplyFunctions); }
    ~Reader() {
        if (raw != nullptr) {
            redisReaderFree(raw);
        }
    }
};

Parser::Parser() : reader_(std::make_unique<Reader>()) {
    // The throw leaves `reader_` already built, so its destructor runs with a null `raw` and has
    // to check for it.
    if (reader_->raw == nullptr) {
        throw std::bad_alloc();
    }
}
Parser::~Parser() = default;
// A moved-from parser has no reader, so `feed` and `next` must not be called on it until another
// parser is assigned to it.
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

void Parser::feed(std::string_view bytes) {
    if (!bytes.empty()) {
        redisReaderFeed(reader_->raw, bytes.data(), bytes.size());
    }
}

// Takes one reply per call, so after a `feed` the caller repeats it until it gets nothing. An
// unfinished reply stays in the reader and is continued by the next bytes.
RedisResult<std::optional<RespValue>> Parser::next() {
    void* reply = nullptr;
    if (redisReaderGetReply(reader_->raw, &reply) != REDIS_OK) {
        return RedisError{RedisError::Kind::Protocol,
                          fmt::format("protocol error: {}", reader_->raw->errstr)};
    }
    if (reply == nullptr) {
        return std::optional<RespValue>{};
    }
    // Takes ownership of the root that `place` allocated; its contents are moved out and the
    // emptied root is freed on return.
    std::unique_ptr<RespValue> value(static_cast<RespValue*>(reply));
    return std::optional<RespValue>{std::move(*value)};
}

}  // namespace resp

std::string_view shape_name(const RespValue& v) {
    // The numbers follow the order of the alternatives in `RespValue`, so reordering or adding one
    // there means changing this switch too.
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

// An error reply is passed on as such whatever shape was wanted; only other values are described
// as a type mismatch.
RedisError unexpected(const RespValue& v, std::string_view wanted) {
    if (const auto* err = std::get_if<ErrorReply>(&v.value)) {
        return {RedisError::Kind::Reply, err->text};
    }
    return {RedisError::Kind::Type,
            fmt::format(
                "Response was of incompatible type: expected {}, got {}", wanted, shape_name(v))};
}

// On a match the text is moved out of `v`. Otherwise `v` is left untouched, so the caller can
// still pass it to `unexpected`.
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
    // An integer reply is accepted as text here, 42 becoming "42"; the list readers below do not
    // convert their elements this way.
    if (const auto* i = std::get_if<std::int64_t>(&v.value)) {
        return std::to_string(*i);
    }
    return unexpected(v, "string");
}

RedisResult<std::optional<std::string>> as_optional_string(RespValue v) {
    // Nil has to be caught first, since `as_string` would report it as a type mismatch.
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
        // One element that is not text, nil included, fails the whole list.
        // `as_optional_string_list` is the reader that keeps nils, as empty optionals at their
        // positions.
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
    // Pairs are read two elements at a time, so an odd count would make the last `i + 1` run past
    // the end. A list a, 1, b, 2 gives (a, 1) and (b, 2), in reply order and with duplicate keys
    // kept.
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
