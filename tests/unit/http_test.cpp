/*
 * Pins down what the HTTP layer answers: error bodies, content types, route matches, path
 * decoding, latency text, response heads and the tracing around handlers. The first tests are
 * tables or plain calls that share no state. The trace tests go through run_traced, which runs one
 * handler on its own io_context and hands back both the response and the log lines. It swaps the
 * sink of the process-wide logger meanwhile and installs a stdout sink before returning, so two
 * such runs must not overlap.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "http/answer.hpp"
#include "http/body.hpp"
#include "http/error_response.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/session.hpp"
#include "http/trace.hpp"
#include "log/logger.hpp"
#include "store/repo_state.hpp"

namespace velkor::http {
namespace {

TEST(ErrorResponse, EachKindHasItsStatusBodyAndDisplayForm) {
    struct Case {
        AppError error;
        unsigned status;
        std::string body;
        std::string display;
    };
    // The body text and the display text differ on purpose of use: a Redis error is "Redis: ERR x"
    // in the JSON body but "Redis error: ERR x" in display(). The conflict row has quotes in its
    // message, which must be escaped in the body and left alone in the display form.
    const Case cases[] = {
        {AppError::redis("ERR x"),
         500,
         R"({"message":"Redis: ERR x","status":"error"})",
         "Redis error: ERR x"},
        {AppError::not_found("nope"),
         404,
         R"({"message":"nope","status":"error"})",
         "Not found: nope"},
        {AppError::conflict("taken \"a\""),
         409,
         R"({"message":"taken \"a\"","status":"error"})",
         "Conflict: taken \"a\""},
        {AppError::serialization("bad"),
         400,
         R"({"message":"Serialization: bad","status":"error"})",
         "Serialization error: bad"},
        {AppError::internal("Redis pool: down"),
         500,
         R"({"message":"Redis pool: down","status":"error"})",
         "Internal error: Redis pool: down"},
        {AppError::not_replicated("made, not copied"),
         503,
         R"({"message":"made, not copied","status":"error"})",
         "Not replicated: made, not copied"},
    };
    for (const auto& c : cases) {
        auto res = error_response(c.error, nullptr);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.content_type, kApplicationJson);
        EXPECT_EQ(c.error.display(), c.display);
    }
}

TEST(ContentType, JsonAndJsonSuffixedTypesOnly) {
    // Case, surrounding blanks and parameters after the semicolon do not matter. A "+json" suffix
    // counts only with a subtype name before it, so "application/+json" fails, and "text/json"
    // fails because the type must be application.
    for (const char* ok : {"application/json",
                           "Application/JSON",
                           "application/json; charset=utf-8",
                           "application/vnd.api+json",
                           " application/json "}) {
        EXPECT_TRUE(is_json_content_type(ok)) << ok;
    }
    for (const char* bad :
         {"", "text/plain", "application/jsonx", "application/+json", "json", "text/json"}) {
        EXPECT_FALSE(is_json_content_type(bad)) << bad;
    }
}

TEST(Router, ExactPathsCapturedSegmentsAndMethods) {
    EXPECT_EQ(match_route(Method::Get, "/").kind, RouteMatch::Kind::Found);
    auto wrong = match_route(Method::Post, "/");
    EXPECT_EQ(wrong.kind, RouteMatch::Kind::MethodNotAllowed);
    // The refusal carries the methods the path does accept, ready for the Allow header.
    EXPECT_EQ(wrong.allow, "GET");
    // A trailing slash is not folded away, and an empty target is not taken for "/".
    EXPECT_EQ(match_route(Method::Post, "/heartbeat/").kind, RouteMatch::Kind::NotFound);
    EXPECT_EQ(match_route(Method::Get, "").kind, RouteMatch::Kind::NotFound);
}

TEST(PathSegment, PercentDecodingMustGiveUtf8) {
    EXPECT_EQ(decode_path_segment("agent-1"), "agent-1");
    EXPECT_EQ(decode_path_segment("a%20b%3Ac"), "a b:c");
    EXPECT_EQ(decode_path_segment("%C3%A9"), "\xC3\xA9");
    // A percent sign without two hex digits after it is kept as plain text. A well-formed escape
    // is decoded, and then the result must be UTF-8: %FF can't occur in it, and %C3 is a lead byte
    // with no continuation, so both give nullopt.
    EXPECT_EQ(decode_path_segment("100%"), "100%");
    EXPECT_EQ(decode_path_segment("%zz"), "%zz");
    EXPECT_EQ(decode_path_segment("%FF"), std::nullopt);
    EXPECT_EQ(decode_path_segment("%C3"), std::nullopt);
}

TEST(Latency, PrintedWithTheLargestFittingUnit) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(format_latency(nanoseconds(999)), "999ns");
    // The value is divided by the unit and trailing zeros of the fraction are dropped: 87,500 /
    // 1,000 gives 87.5, while 2,500,000,001 ns keeps nine decimals.
    EXPECT_EQ(format_latency(nanoseconds(87'500)), "87.5µs");
    EXPECT_EQ(format_latency(nanoseconds(1'234'000)), "1.234ms");
    EXPECT_EQ(format_latency(nanoseconds(1'234'567)), "1.234567ms");
    EXPECT_EQ(format_latency(nanoseconds(2'000'000'000)), "2s");
    EXPECT_EQ(format_latency(nanoseconds(2'500'000'001)), "2.500000001s");
}

// The answer's head is written by hand; it must be what the HTTP library's
// serializer writes for the same answer, byte for byte.
TEST(ResponseHead, IsWhatTheHttpLibraryWrites) {
    namespace bhttp = boost::beast::http;
    struct Case {
        unsigned status;
        unsigned version;
        bool keep_alive;
        std::string_view content_type;
        std::string_view allow;
        std::string body;
    };
    // Both versions appear with both keep-alive values because the defaults differ: HTTP/1.1 keeps
    // a connection open unless told to close, HTTP/1.0 closes unless told to keep it. Empty
    // content_type or allow means that the header is left out, and 599 is a status without a
    // standard reason phrase.
    const Case cases[] = {
        {200, 11, true, kApplicationJson, {}, R"({"status":"ok"})"},
        {200, 11, false, kApplicationJson, {}, "{}"},
        {200, 10, true, kTextPlain, {}, "x"},
        {200, 10, false, kTextPlain, {}, "x"},
        {404, 11, true, {}, {}, ""},
        {405, 11, true, {}, "POST", ""},
        {408, 11, false, kTextPlain, {}, "Request Timeout"},
        {413, 10, false, kApplicationJson, {}, std::string(70000, 'a')},
        {422, 11, true, kApplicationJson, {}, "{}"},
        {500, 11, true, kTextPlain, {}, "Internal Server Error"},
        {599, 11, true, kTextPlain, {}, "?"},
    };
    for (const auto& c : cases) {
        bhttp::response<bhttp::string_body> library;
        library.version(c.version);
        library.result(c.status);
        if (!c.content_type.empty()) {
            library.set(bhttp::field::content_type, c.content_type);
        }
        if (!c.allow.empty()) {
            library.set(bhttp::field::allow, c.allow);
        }
        // Has to follow version(), since the library decides from the version whether a Connection
        // header is needed.
        library.keep_alive(c.keep_alive);
        library.body() = c.body;
        // Derives Content-Length from the body, so the body must be set first.
        library.prepare_payload();
        std::ostringstream expected;
        expected << library;

        fmt::memory_buffer head;
        append_response_head(
            head, c.status, c.version, c.keep_alive, c.content_type, c.allow, c.body.size());
        EXPECT_EQ(fmt::to_string(head) + c.body, expected.str())
            << c.status << " HTTP " << c.version << (c.keep_alive ? " keep-alive" : " close");
    }
}

TEST(StatusText, CodeAndReason) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(415), "415 Unsupported Media Type");
    EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
}

}  // namespace
}  // namespace velkor::http

namespace velkor::http {
namespace {

// The co_return is not reached, but it makes this a coroutine: the exception then surfaces when
// the awaitable is run, not at the call that creates it.
net::awaitable<Response> throwing_handler(store::RedisRepo, Request) {
    throw std::runtime_error("boom");
    co_return Response{};
}

net::awaitable<Response> failing_handler(store::RedisRepo, Request) {
    co_return error_response(AppError::redis("ERR down"), nullptr);
}

// Runs the handler through traced() to completion and returns its response, with the captured log
// lines in `lines`.
Response run_traced(RouteHandler handler, std::vector<std::string>& lines) {
    auto capture = std::make_unique<log::CaptureSink>();
    // The logger takes ownership of the sink below, so this plain pointer is the way back to the
    // lines. It may be used only until the next install.
    auto* sink = capture.get();
    log::logger().install(log::Filter(log::Level::Info), false, std::move(capture));
    net::io_context ioc;
    // Neither handler touches the repository; it just fills the argument that both take.
    auto repo = store::create_repo(
                    "redis://127.0.0.1:1", store::LuaScripts::load().value(), ioc.get_executor())
                    .value();
    static Route route;
    // The match holds a pointer to the route, so the route must outlive the run. It is assigned on
    // each call because a static's initialiser would run only once and keep the first handler.
    route = Route{Method::Post, "/x", handler};
    RouteMatch match{RouteMatch::Kind::Found, &route, {}, std::nullopt};
    Request request;
    request.method = Method::Post;
    request.target = "/x";
    Response res;
    net::co_spawn(ioc, traced(match, "POST", repo, request), [&](std::exception_ptr e, Response r) {
        // A handler's exception must have become a response by now; one that arrives here has
        // escaped traced().
        EXPECT_FALSE(e);
        res = std::move(r);
    });
    // Returns when the coroutine has finished, so `res` is set and the references captured by the
    // lambda are still valid.
    ioc.run();
    lines = sink->lines();
    log::logger().install(
        log::Filter(log::Level::Info), false, std::make_unique<log::StdoutSink>());
    return res;
}

TEST(TraceLayer, AThrowingHandlerAnswers500AndIsLogged) {
    std::vector<std::string> lines;
    auto res = run_traced(&throwing_handler, lines);
    EXPECT_EQ(res.status, 500u);
    ASSERT_EQ(lines.size(), 3u);
    // The error line carries the request's span, so a throwing handler can be tied to its method
    // and path.
    EXPECT_NE(lines[0].find("ERROR http_request{method=POST uri=/x}: velkor: request handler "
                            "failed: boom"),
              std::string::npos);
    EXPECT_NE(lines[1].find("api done status=500 Internal Server Error latency_us="),
              std::string::npos);
    EXPECT_NE(lines[2].find("Request failed: StatusCode(500), latency="), std::string::npos);
}

TEST(TraceLayer, AppErrorLineComesBeforeApiDone) {
    std::vector<std::string> lines;
    auto res = run_traced(&failing_handler, lines);
    EXPECT_EQ(res.status, 500u);
    ASSERT_EQ(lines.size(), 3u);
    // The target follows the level directly, with no http_request span between them: the handler
    // passed nullptr to error_response.
    EXPECT_NE(lines[0].find("ERROR velkor::error: Redis error: ERR down"), std::string::npos);
    EXPECT_NE(lines[1].find("api done status=500"), std::string::npos);
    EXPECT_NE(lines[2].find("Request failed: StatusCode(500)"), std::string::npos);
}

}  // namespace
}  // namespace velkor::http
