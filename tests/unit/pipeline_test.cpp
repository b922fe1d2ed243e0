#include "redis/pipeline.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velkor::redis {
namespace {

using Labels = Pipeline<std::string>;
const auto kT0 = Labels::Clock::time_point{};

// "GET k;INCR n" is a request of two commands.
Request request_of(std::string_view text) {
    Request request;
    std::istringstream commands{std::string(text)};
    for (std::string command; std::getline(commands, command, ';');) {
        std::istringstream words(command);
        std::vector<std::string> args{std::istream_iterator<std::string>(words), {}};
        request.push(args);
    }
    return request;
}

std::string shown(const RespValue& v) {
    struct {
        std::string operator()(const SimpleString& s) { return std::string("+").append(s.text); }
        std::string operator()(const ErrorReply& e) { return std::string("-").append(e.text); }
        std::string operator()(std::int64_t i) {
            return std::string(":").append(std::to_string(i));
        }
        std::string operator()(const BulkString& b) { return std::string("$").append(b.bytes); }
        std::string operator()(const Nil&) { return "nil"; }
        std::string operator()(const RespArray& a) {
            std::string out = "[";
            for (const auto& item : a) {
                if (out.size() > 1) {
                    out.push_back(',');
                }
                out.append(shown(item));
            }
            out.push_back(']');
            return out;
        }
    } visit;
    return std::visit(visit, v.value);
}

// "a=+OK,:1" for replies, "a!message" for a failure ("a!message(unknown)" for one of a request
// that was sent); space-separated, in completion order.
std::string shown(std::vector<Labels::Done>& done) {
    std::string out;
    for (auto& d : done) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        if (!d.result) {
            const auto& e = d.result.error();
            out.append(d.waiter).append("!").append(e.message);
            if (e.sent()) {
                out.append("(").append(e.outcome_unknown).append(")");
            }
            continue;
        }
        out.append(d.waiter).append("=");
        for (std::size_t i = 0; i < d.result->size(); ++i) {
            if (i > 0) {
                out.push_back(',');
            }
            out.append(shown((*d.result)[i]));
        }
    }
    done.clear();
    return out;
}

struct Recorder final : ClientObserver {
    std::vector<CommandOutcome> outcomes;
    void command_done(CommandOutcome outcome, std::chrono::nanoseconds) override {
        outcomes.push_back(outcome);
    }
};

// One step of a pipeline's life: `push` a request ("label:commands"), `write` (expect the bytes
// the next write carries), `read` reply bytes (expect who is answered), `fail` (expect who
// fails), or `sent` (expect how many requests are out).
struct Step {
    std::string action;
    std::string data;
    std::string expect;
};

void play(Labels& pipeline, const std::vector<Step>& steps, const std::string& name) {
    std::vector<Labels::Done> done;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& [action, data, expect] = steps[i];
        std::string where = name;
        where.append(" step ").append(std::to_string(i)).append(": ").append(action);
        where.append(" ").append(data);
        if (action == "push") {
            auto colon = data.find(':');
            auto request = request_of(data.substr(colon + 1));
            auto n = request.commands();
            pipeline.push(std::move(request).take_payload(), n, data.substr(0, colon), kT0);
        } else if (action == "write") {
            std::vector<Request::Payload> batch;
            pipeline.take_write(batch);
            std::string bytes;
            for (const auto& payload : batch) {
                bytes += payload.flat();
            }
            EXPECT_EQ(bytes, expect) << where;
        } else if (action == "read") {
            auto replies = pipeline.read(data, done, kT0);
            std::string got = shown(done);
            if (!replies) {
                got.append(got.empty() ? "" : " ").append("error:").append(replies.error().message);
            }
            EXPECT_EQ(got, expect) << where;
        } else if (action == "fail") {
            pipeline.fail({RedisError::Kind::Io, data}, "maybe", CommandOutcome::Failed, done, kT0);
            EXPECT_EQ(shown(done), expect) << where;
            EXPECT_FALSE(pipeline.waiting()) << where;
        } else if (action == "sent") {
            EXPECT_EQ(std::to_string(pipeline.sent()), expect) << where;
        } else {
            FAIL() << "unknown action " << where;
        }
    }
}

TEST(Pipeline, RepliesGoToTheirRequestsInOrderWhateverTheChunking) {
    const std::vector<Step> steps = {
        {"push", "a:GET k", ""},
        {"push", "b:HGET h f;INCR n;GET missing", ""},
        {"push", "c:PING", ""},
        {"write",
         "",
         "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"
         "*3\r\n$4\r\nHGET\r\n$1\r\nh\r\n$1\r\nf\r\n*2\r\n$4\r\nINCR\r\n$1\r\nn\r\n"
         "*2\r\n$3\r\nGET\r\n$7\r\nmissing\r\n"
         "*1\r\n$4\r\nPING\r\n"},
        {"sent", "", "3"},
        // A reply split anywhere waits for its end; a batch is answered once its last reply is in,
        // an error reply being one of them.
        {"read", "$5\r\nhel", ""},
        {"read", "lo\r\n-WRONGTYPE no\r\n", "a=$hello"},
        {"read", ":7\r\n$-1\r\n+PO", "b=-WRONGTYPE no,:7,nil"},
        {"read", "NG\r\n", "c=+PONG"},
        {"sent", "", "0"},
        {"write", "", ""},
        // An array reply is one reply, however many items it holds.
        {"push", "d:KEYS *;PING", ""},
        {"write", "", "*2\r\n$4\r\nKEYS\r\n$1\r\n*\r\n*1\r\n$4\r\nPING\r\n"},
        {"read", "*2\r\n$1\r\nx\r\n*0\r\n+PONG\r\n", "d=[$x,[]],+PONG"},
    };
    Labels pipeline;
    play(pipeline, steps, "together");
}

TEST(Pipeline, WritesGoTogetherOrOneAtATime) {
    const std::string a = "*1\r\n$1\r\nA\r\n", b = "*1\r\n$1\r\nB\r\n", c = "*1\r\n$1\r\nC\r\n";
    struct Case {
        Writes writes;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        // Whatever is queued goes out in the next write, also while replies are missing.
        {Writes::Together,
         {{"push", "a:A", ""},
          {"push", "b:B", ""},
          {"write", "", a + b},
          {"push", "c:C", ""},
          {"write", "", c},
          {"write", "", ""},
          {"read", "+1\r\n+2\r\n+3\r\n", "a=+1 b=+2 c=+3"}}},
        // The next request goes out only once the one before has every reply.
        {Writes::OneAtATime,
         {{"push", "a:A", ""},
          {"push", "b:B", ""},
          {"push", "c:C", ""},
          {"write", "", a},
          {"write", "", ""},
          {"sent", "", "1"},
          {"read", "+1\r\n", "a=+1"},
          {"write", "", b},
          {"read", "+2\r\n", "b=+2"},
          {"write", "", c},
          {"write", "", ""},
          {"read", "+3\r\n", "c=+3"},
          {"write", "", ""}}},
    };
    for (const auto& [writes, steps] : cases) {
        Labels pipeline(writes);
        play(pipeline, steps, writes == Writes::Together ? "together" : "one at a time");
    }
}

TEST(Pipeline, FailuresEndEveryWaiterInOrder) {
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"lost with requests sent, half answered and queued",
         {{"push", "a:A;B", ""},
          {"push", "b:C", ""},
          {"write", "", "*1\r\n$1\r\nA\r\n*1\r\n$1\r\nB\r\n*1\r\n$1\r\nC\r\n"},
          {"push", "c:D", ""},
          {"read", "+1\r\n", ""},
          // The requests written may have run; the one still queued never left.
          {"fail", "gone", "a!gone(maybe) b!gone(maybe) c!gone"},
          {"write", "", ""}}},
        {"a protocol error after a whole reply",
         {{"push", "a:A", ""},
          {"push", "b:B", ""},
          {"write", "", "*1\r\n$1\r\nA\r\n*1\r\n$1\r\nB\r\n"},
          {"read",
           "+1\r\n?what\r\n",
           R"(a=+1 error:protocol error: Protocol error, got "?" as reply type byte)"},
          {"fail", "bad", "b!bad(maybe)"}}},
        {"a reply nobody asked for",
         {{"push", "a:A", ""},
          {"write", "", "*1\r\n$1\r\nA\r\n"},
          {"push", "b:B", ""},
          {"read", "+1\r\n+2\r\n", "a=+1 error:protocol error: a reply nobody asked for"}}},
    };
    for (const auto& [name, steps] : cases) {
        Labels pipeline;
        play(pipeline, steps, name);
    }
}

TEST(Pipeline, TheObserverHearsEveryCommandOnce) {
    Recorder recorder;
    Labels pipeline(Writes::Together, &recorder);
    play(pipeline,
         {{"push", "a:A;B", ""},
          {"push", "b:C", ""},
          {"write", "", "*1\r\n$1\r\nA\r\n*1\r\n$1\r\nB\r\n*1\r\n$1\r\nC\r\n"},
          {"read", "+1\r\n-ERR no\r\n", "a=+1,-ERR no"},
          {"fail", "late", "b!late(maybe)"}},
         "observed");
    EXPECT_EQ(recorder.outcomes,
              (std::vector<CommandOutcome>{
                  CommandOutcome::Ok, CommandOutcome::ErrorReply, CommandOutcome::Failed}));
}

}  // namespace
}  // namespace velkor::redis
