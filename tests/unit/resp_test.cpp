#include "redis/resp.hpp"

#include <gtest/gtest.h>

#include "redis/request.hpp"

namespace velkor::redis {
namespace {

RespValue bulk(std::string s) {
    return {BulkString{std::move(s)}};
}
RespValue integer(std::int64_t i) {
    return {i};
}

TEST(Request, CommandsAreArraysOfBulkStringsAppendedInOrder) {
    const std::vector<std::string> pairs = {"f", "v"};
    Request request = eval("return 1", 1, std::string("k"), -12, pairs, "");
    request.push("PING");
    EXPECT_EQ(request.commands(), 2u);
    EXPECT_EQ(request.payload(),
              "*8\r\n$4\r\nEVAL\r\n$8\r\nreturn 1\r\n$1\r\n1\r\n$1\r\nk\r\n"
              "$3\r\n-12\r\n$1\r\nf\r\n$1\r\nv\r\n$0\r\n\r\n"
              "*1\r\n$4\r\nPING\r\n");
    EXPECT_TRUE(Request().empty());
}

TEST(Request, SharedArgumentsAreSentFromTheirOneCopy) {
    auto big = std::make_shared<const std::string>(std::string(100'000, 'x'));
    const std::vector<std::string> pairs = {"f", "v"};
    Request shared = eval("s", 1, "k", pairs, "resource", big, "topology", big);
    Request copied = eval("s", 1, "k", pairs, "resource", *big, "topology", *big);
    EXPECT_EQ(shared.payload(), copied.payload());

    auto payload = std::move(shared).take_payload();
    EXPECT_LT(payload.bytes.size(), 200u);
    std::vector<boost::asio::const_buffer> buffers;
    payload.buffers(buffers);
    ASSERT_EQ(buffers.size(), 5u);
    EXPECT_EQ(buffers[1].data(), big->data());
    EXPECT_EQ(buffers[3].data(), big->data());
    EXPECT_EQ(boost::asio::buffer_size(buffers), copied.payload().size());
}

TEST(RespParser, ReadsEveryReplyShapeWhateverTheChunking) {
    const std::string stream =
        "+OK\r\n-ERR wrong\r\n:-42\r\n$5\r\nhe\r\no\r\n$-1\r\n*3\r\n$1\r\na\r\n*0\r\n:7\r\n*-1\r\n";
    const std::vector<RespValue> expected = {
        {SimpleString{"OK"}},
        {ErrorReply{"ERR wrong"}},
        integer(-42),
        bulk("he\r\no"),
        {Nil{}},
        {RespArray{bulk("a"), {RespArray{}}, integer(7)}},
        {Nil{}},
    };
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, stream.size()}) {
        resp::Parser parser;
        std::vector<RespValue> got;
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
            parser.feed(std::string_view(stream).substr(pos, chunk));
            for (;;) {
                auto next = parser.next();
                ASSERT_TRUE(next);
                if (!*next) {
                    break;
                }
                got.push_back(std::move(**next));
            }
        }
        EXPECT_EQ(got, expected) << "chunk " << chunk;
    }
}

TEST(RespParser, ProtocolErrorsAndBogusLengthsAreErrorsNotCrashes) {
    for (const char* bad : {"?what\r\n", "*99999999999\r\n", "*-5\r\n", ":abc\r\n"}) {
        resp::Parser parser;
        parser.feed(bad);
        auto next = parser.next();
        ASSERT_FALSE(next) << bad;
        EXPECT_EQ(next.error().kind, RedisError::Kind::Protocol);
        EXPECT_TRUE(next.error().breaks_connection());
    }
}

TEST(RespShapes, RepliesReadAsTheShapeACommandPromises) {
    EXPECT_EQ(as_integer(integer(5)).value(), 5);
    auto err = as_integer({ErrorReply{"WRONGTYPE Operation against a key"}});
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind, RedisError::Kind::Reply);
    EXPECT_EQ(err.error().message, "WRONGTYPE Operation against a key");
    auto type = as_integer(bulk("5"));
    ASSERT_FALSE(type);
    EXPECT_EQ(type.error().kind, RedisError::Kind::Type);
    EXPECT_FALSE(type.error().breaks_connection());

    EXPECT_EQ(as_optional_string({Nil{}}).value(), std::nullopt);
    EXPECT_EQ(as_optional_string(bulk("x")).value(), "x");
    EXPECT_EQ(as_string({SimpleString{"PONG"}}).value(), "PONG");
    EXPECT_EQ(as_string_list({RespArray{bulk("a"), bulk("b")}}).value(),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(as_string_list({RespArray{bulk("a"), integer(1)}}));
    EXPECT_EQ(as_optional_string_list({RespArray{bulk("a"), {Nil{}}}}).value(),
              (std::vector<std::optional<std::string>>{"a", std::nullopt}));
    auto map = as_string_map({RespArray{bulk("k"), bulk("v")}}).value();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0], (std::pair<std::string, std::string>{"k", "v"}));
    EXPECT_FALSE(as_string_map({RespArray{bulk("k")}}));
}

}  // namespace
}  // namespace velkor::redis
