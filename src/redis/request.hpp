#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <string>
#include <string_view>

namespace velkor::redis {

namespace detail {

template <class T>
concept Text = std::convertible_to<const T&, std::string_view>;

template <class T>
concept Number = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class T>
concept TextRange =
    std::ranges::range<const T> && !Text<T> && Text<std::ranges::range_value_t<const T>>;

template <class T>
concept Argument = Text<T> || Number<T> || TextRange<T>;

template <class T>
std::size_t count_of(const T& arg) {
    if constexpr (TextRange<T>) {
        return static_cast<std::size_t>(std::ranges::distance(arg));
    } else {
        return 1;
    }
}

}  // namespace detail

/// One or more Redis commands as a value that owns its RESP bytes. Arguments are encoded as they
/// are pushed, so a request can be built anywhere, moved into a coroutine and sent later without
/// anything it was built from staying alive. A request of several commands is sent as one batch:
/// its replies come back together, in the order of its commands.
class Request {
public:
    Request() = default;

    /// A request of one command: `Request("HGET", key, "info")`. Arguments are text, integers
    /// (written in decimal) or ranges of text (each element one argument).
    template <detail::Argument... Args>
    explicit Request(const Args&... args) {
        push(args...);
    }

    /// Appends one command.
    template <detail::Argument... Args>
    Request& push(const Args&... args) {
        std::size_t argc = (std::size_t{0} + ... + detail::count_of(args));
        begin_command(argc);
        (append(args), ...);
        ++commands_;
        return *this;
    }

    /// Commands in this request; as many replies come back.
    std::size_t commands() const { return commands_; }
    bool empty() const { return commands_ == 0; }
    /// The RESP bytes of every command, in order.
    const std::string& payload() const { return payload_; }
    /// The bytes, moved out for sending.
    std::string take_payload() && { return std::move(payload_); }

private:
    void begin_command(std::size_t argc);
    void bulk(std::string_view text);

    template <class T>
    void append(const T& arg) {
        if constexpr (detail::TextRange<T>) {
            for (const auto& item : arg) {
                bulk(std::string_view(item));
            }
        } else if constexpr (detail::Number<T>) {
            char digits[24];
            auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), arg);
            bulk(std::string_view(digits, static_cast<std::size_t>(end - digits)));
        } else {
            bulk(std::string_view(arg));
        }
    }

    std::string payload_;
    std::size_t commands_ = 0;
};

/// EVAL with the full script text, the number of keys, then the keys and the arguments in order.
/// Scripts travel in full with every call, so a restarted Redis needs no reloading step.
template <detail::Argument... KeysThenArgs>
Request eval(std::string_view script, std::size_t numkeys, const KeysThenArgs&... keys_then_args) {
    return Request("EVAL", script, numkeys, keys_then_args...);
}

}  // namespace velkor::redis
