#include "http/trace.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <span>

#include "http/error_response.hpp"
#include "log/logger.hpp"
#include "util/exception.hpp"

namespace velkor::http {

namespace {

constexpr auto kTarget = log::Target::Velkor;

// Enough of a refusal's body to say why, without copying a large answer into the log.
constexpr std::size_t kMaxLoggedReason = 512;

// Why a 4xx answer was given, for the DEBUG line that lets an operator see why a client was
// refused: the answer's own text (the body-rejection detail or the error record).
std::string refusal_reason(const Response& res) {
    if (res.status == 405) {
        return fmt::format("method not allowed (allowed: {})", res.allow);
    }
    if (res.body.empty()) {
        return "no body";
    }
    if (res.body.size() <= kMaxLoggedReason) {
        return res.body;
    }
    return fmt::format("{}... ({} bytes)", res.body.substr(0, kMaxLoggedReason), res.body.size());
}

// The request's span: its method and URI, and who sent it as far as is known.
log::Span request_span(std::string_view method, std::string_view uri, const Caller& caller) {
    std::array<log::Field, 4> fields{log::Field{"method", method}, log::Field{"uri", uri}, {}, {}};
    std::size_t used = 2;
    if (!caller.client_cn.empty()) {
        fields[used++] = {"client_cn", caller.client_cn};
    }
    if (!caller.token_name.empty()) {
        fields[used++] = {"token_name", caller.token_name};
    }
    return log::Span("http_request",
                     log::Level::Info,
                     kTarget,
                     std::span<const log::Field>(fields.data(), used));
}

// The answer of a handler that threw, called from its catch block.
Response handler_failed(const log::Span& span) {
    log::error(kTarget,
               &span,
               "request handler failed: {}",
               util::describe_exception(std::current_exception()));
    return text_response(500, "Internal Server Error");
}

// The lines written once a request has its answer.
void log_answer(const log::Span& span,
                const Response& res,
                std::chrono::steady_clock::duration elapsed,
                const Caller& caller) {
    if (log::enabled(log::Level::Info, kTarget)) {
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
        auto status = status_text(res.status);
        auto latency = std::to_string(micros);
        log::event(log::Level::Info,
                   kTarget,
                   &span,
                   "api done",
                   {{"status", status}, {"latency_us", latency}});
    }
    if (res.status >= 400 && res.status <= 499 && log::enabled(log::Level::Debug, kTarget)) {
        log::debug(kTarget,
                   &span,
                   "Refused a request from {} with {}: {}",
                   caller.peer,
                   res.status,
                   refusal_reason(res));
    }
    if (res.status >= 500 && res.status <= 599) {
        log::error(kTarget,
                   &span,
                   "Request failed: StatusCode({}), latency={}",
                   res.status,
                   format_latency(elapsed));
    }
}

}  // namespace

// Only what must outlive the handler's run is a local here: each is a slot of the frame every
// request allocates, and a frame past glibc's per-thread cache costs several times as much.
net::awaitable<Response> traced(
    RouteMatch match, std::string method, store::RedisRepo repo, Request request, Caller caller) {
    auto start = std::chrono::steady_clock::now();
    log::Span span = request_span(method, request.target, caller);
    log::debug(kTarget, &span, "Incoming request: {} {}", method, request.target);

    Response res;
    if (match.kind == RouteMatch::Kind::MethodNotAllowed) {
        res.status = 405;
        res.allow = match.allow;
    } else {
        try {
            request.path_param = std::move(match.path_param);
            res = co_await match.route->handler(repo.with_span(&span), std::move(request));
        } catch (...) {
            res = handler_failed(span);
        }
    }
    log_answer(span, res, std::chrono::steady_clock::now() - start, caller);
    co_return res;
}

std::string format_latency(std::chrono::nanoseconds d) {
    auto ns = d.count();
    if (ns < 0) {
        ns = 0;
    }
    // Whole units, then the fraction with trailing zeros dropped.
    auto with_unit = [](long long value, long long per_unit, std::string_view unit) {
        long long whole = value / per_unit;
        long long frac = value % per_unit;
        if (frac == 0) {
            return fmt::format("{}{}", whole, unit);
        }
        int digits = per_unit == 1000 ? 3 : per_unit == 1'000'000 ? 6 : 9;
        std::string f = fmt::format("{:0{}}", frac, digits);
        while (!f.empty() && f.back() == '0') {
            f.pop_back();
        }
        return fmt::format("{}.{}{}", whole, f, unit);
    };
    if (ns < 1000) {
        return fmt::format("{}ns", ns);
    }
    if (ns < 1'000'000) {
        return with_unit(ns, 1000, "µs");
    }
    if (ns < 1'000'000'000) {
        return with_unit(ns, 1'000'000, "ms");
    }
    return with_unit(ns, 1'000'000'000, "s");
}

}  // namespace velkor::http
