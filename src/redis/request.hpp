#pragma once

#include <boost/asio/buffer.hpp>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::redis {

/// A large argument held once and referred to by every command (and every retry) that sends
/// it: pushed into a request it is not copied, the write sends it from where it is.
using SharedText = std::shared_ptr<const std::string>;

namespace detail {

template <class T>
concept Text = std::convertible_to<const T&, std::string_view>;

template <class T>
concept Number = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class T>
concept TextRange =
    std::ranges::range<const T> && !Text<T> && Text<std::ranges::range_value_t<const T>>;

template <class T>
concept Shared = std::same_as<T, SharedText>;

template <class T>
concept Argument = Text<T> || Number<T> || TextRange<T> || Shared<T>;

template <class T>
std::size_t count_of(const T& arg) {
    if constexpr (TextRange<T>) {
        return static_cast<std::size_t>(std::ranges::distance(arg));
    } else {
        return 1;
    }
}

/// Upper bound of the bytes an argument adds: its text and the line in front of it.
template <class T>
std::size_t encoded_size(const T& arg) {
    constexpr std::size_t kFraming = 24;  // "$", up to 20 digits, two CRLFs
    if constexpr (TextRange<T>) {
        std::size_t n = 0;
        for (const auto& item : arg) {
            n += std::string_view(item).size() + kFraming;
        }
        return n;
    } else if constexpr (Text<T>) {
        return std::string_view(arg).size() + kFraming;
    } else {
        return kFraming;
    }
}

}  // namespace detail

/// One or more Redis commands as a value that owns its RESP bytes. Arguments are encoded as they
/// are pushed, so a request can be built anywhere, moved into a coroutine and sent later without
/// anything it was built from staying alive. A request of several commands is sent as one batch:
/// its replies come back together, in the order of its commands. `SharedText` arguments are the
/// exception that proves the rule: they are kept alive by the request itself.
class Request {
public:
    /// The bytes to send: the owned text with the shared arguments spliced in at their offsets.
    struct Payload {
        struct Splice {
            std::size_t offset;
            SharedText text;
        };
        std::string bytes;
        std::vector<Splice> splices;

        /// Appends the buffers that send the payload in order; they refer into it.
        void buffers(std::vector<boost::asio::const_buffer>& out) const;
        /// The whole text in one string.
        std::string flat() const;
    };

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
        payload_.bytes.reserve(payload_.bytes.size() + 24 +
                               (std::size_t{0} + ... + detail::encoded_size(args)));
        begin_command(argc);
        (append(args), ...);
        ++commands_;
        return *this;
    }

    /// Commands in this request; as many replies come back.
    std::size_t commands() const { return commands_; }
    bool empty() const { return commands_ == 0; }
    /// The RESP bytes of every command, in order.
    std::string payload() const { return payload_.flat(); }
    /// The bytes, moved out for sending.
    Payload take_payload() && { return std::move(payload_); }

private:
    void begin_command(std::size_t argc);
    void bulk(std::string_view text);
    void shared(const SharedText& text);

    template <class T>
    void append(const T& arg) {
        if constexpr (detail::Shared<T>) {
            shared(arg);
        } else if constexpr (detail::TextRange<T>) {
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

    Payload payload_;
    std::size_t commands_ = 0;
};

/// EVAL with the full script text, the number of keys, then the keys and the arguments in order.
/// Scripts travel in full with every call, so a restarted Redis needs no reloading step.
template <detail::Argument... KeysThenArgs>
Request eval(std::string_view script, std::size_t numkeys, const KeysThenArgs&... keys_then_args) {
    return Request("EVAL", script, numkeys, keys_then_args...);
}

}  // namespace velkor::redis
