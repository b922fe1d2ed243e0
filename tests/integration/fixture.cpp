/*
 * Runs child processes for the integration tests and talks to them over loopback TCP. Processes go
 * through spawn(), which writes their output to files; Process and run_velkor() then poll
 * waitpid() to collect the exit code. Ports come from free_port() before the child starts, so
 * callers wait until it answers: wait_listening() for Redis, Velkor::wait_ready() for the service.
 * HTTP requests are built by hand, sent by raw_exchange() and parsed by http_request(), which also
 * records the answers. ServiceTest holds one directory, server, client and service in static
 * members, built in that order and released in reverse.
 */
#include "fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare environ; build_environment() reads the inherited
// variables from it.
extern char** environ;

namespace velkor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path is worked out on the first call and kept. lexically_normal() folds ".." parts as text,
// without looking at the file system, so the result says nothing about whether the binary exists.
std::string velkor_binary() {
    // Named relative to the test binary's folder, so that no folder of this checkout is compiled
    // in and a clone elsewhere shares the compiled tests through ccache.
    static const std::string path =
        (fs::read_symlink("/proc/self/exe").parent_path() / VELKOR_BINARY_FROM_TESTS)
            .lexically_normal()
            .string();
    return path;
}

// Port 0 lets the kernel choose, and getsockname() reads the choice back. The socket is closed
// before returning, so the number is not held for the caller.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a free port");
    }
    // getsockname() reads len as the room available and then overwrites it, so it must hold the
    // size of addr beforehand.
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// With port 0 the kernel picks a number during bind(). port_ is therefore read back from the
// socket, which gives the right answer for a fixed port too.
ListeningSocket::ListeningSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here before the exception leaves.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 16) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot listen on a loopback port");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

ListeningSocket::~ListeningSocket() {
    ::close(fd_);
}

TempDir::TempDir() {
    std::random_device rd;
    for (;;) {
        path_ = fs::temp_directory_path() / ("velkor-test-" + std::to_string(rd()));
        // create_directory() returns false when the name already exists, so a directory of another
        // run is never shared: the loop draws a new number. Other errors, such as a missing
        // parent, throw and end the loop.
        if (fs::create_directory(path_)) {
            break;
        }
    }
}

TempDir::~TempDir() {
    // The overload with an error code reports a failed removal through ec; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// Returns "NAME=value" strings: inherited variables that no override names, then the overrides. A
// nullopt value drops the variable, because its inherited entry is skipped and nothing is added in
// its place.
std::vector<std::string> build_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : overrides) {
            replaced = replaced || k == name;
        }
        if (!replaced) {
            out.push_back(entry);
        }
    }
    // A later override of the same name wins.
    for (std::size_t i = 0; i < overrides.size(); ++i) {
        // Only the last override of a name counts, even when it is an unset. For {A, "1"} followed
        // by {A, nullopt}, the first is skipped as overridden later and the second has no value,
        // so A is absent.
        const auto& [k, v] = overrides[i];
        bool overridden_later = false;
        for (std::size_t j = i + 1; j < overrides.size(); ++j) {
            overridden_later = overridden_later || overrides[j].first == k;
        }
        if (v && !overridden_later) {
            out.push_back(k + "=" + *v);
        }
    }
    return out;
}

// Starts a child and returns its pid without waiting; the caller must reap it with waitpid(). argv
// needs at least one entry, since argv[0] names the program. A name without a slash, such as
// "redis-server", is looked up in PATH.
pid_t spawn(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
            const fs::path& out_path,
            const fs::path& err_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_APPEND keeps what an earlier process wrote to the same path, so a Redis restarted on its
    // port continues its log.
    posix_spawn_file_actions_addopen(
        &actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added, so descriptor 1 is already the log when it is
    // duplicated to 2. Both streams then share one open file and their lines stay in the order
    // written.
    if (err_path == out_path) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(
            &actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    // args and envp hold bare pointers into argv and env_strings, so those strings must stay alive
    // and unchanged until posix_spawnp() returns. Both lists end with a null pointer, which marks
    // their end.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    auto env_strings = build_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_strings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp() returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    return pid;
}

// Reads in binary mode, so bytes come back unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Copies a hiredis reply into the project's own value type, so that the reply can be freed
// straight afterwards. Strings are built from pointer and length, which keeps embedded zero bytes.
// Arrays are converted recursively.
redis::RespValue convert(const redisReply* r) {
    switch (r->type) {
        case REDIS_REPLY_STATUS:
            return {redis::SimpleString{std::string(r->str, r->len)}};
        case REDIS_REPLY_ERROR:
            return {redis::ErrorReply{std::string(r->str, r->len)}};
        case REDIS_REPLY_INTEGER:
            return {static_cast<std::int64_t>(r->integer)};
        case REDIS_REPLY_STRING:
            return {redis::BulkString{std::string(r->str, r->len)}};
        case REDIS_REPLY_ARRAY: {
            redis::RespArray items;
            for (std::size_t i = 0; i < r->elements; ++i) {
                items.push_back(convert(r->element[i]));
            }
            return {std::move(items)};
        }
        // Takes in the nil reply and any reply type without a case above.
        default:
            return {redis::Nil{}};
    }
}

}  // namespace

int connect_loopback(int port) {
    // Not inherited by the processes the tests start.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Output and error share one file. The member log_path_ is passed on because the parameter has
// already been moved from.
Process::Process(std::vector<std::string> argv,
                 std::vector<std::pair<std::string, std::optional<std::string>>> env,
                 fs::path log_path)
    : log_path_(std::move(log_path)) {
    pid_ = spawn(argv, env, log_path_, log_path_);
}

// A child still running is killed outright and then waited for, so that it is reaped and leaves no
// zombie behind.
Process::~Process() {
    if (running()) {
        kill(SIGKILL);
        wait_exit(5s);
    }
}

// Also collects the exit: the first call that finds the child gone reaps it and stores the code in
// status_. Later calls must answer from status_, because a reaped pid can no longer be waited for.
bool Process::running() {
    if (status_) {
        return false;
    }
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // An exit through a signal has no exit code and is stored as -1, which no normal exit can
        // give, since those lie between 0 and 255.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return r == 0;
}

// Polls running() every 10 ms, which also fills in status_. A time-out leaves the child running,
// and the call can be repeated.
std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

void Process::kill(int signal) {
    // running() comes first because a reaped pid may be given to an unrelated process. A child
    // that exits just after the check is still unreaped, so its pid cannot have been reused yet.
    if (pid_ > 0 && running()) {
        ::kill(pid_, signal);
    }
}

std::string Process::output() const {
    // The service writes its log from a thread of its own, so a line may land just after the
    // answer of the request that logged it: wait until the output has settled.
    std::string text = read_file(log_path_);
    // Two reads 60 ms apart with the same size count as settled; size is enough because the log is
    // opened for appending. Each call therefore takes at least 60 ms, and output that keeps
    // growing is returned as it stands after about 3 s.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(60ms);
        std::string again = read_file(log_path_);
        if (again.size() == text.size()) {
            break;
        }
        text = std::move(again);
    }
    return text;
}

// The port is chosen once and kept, so that url() stays valid across stop() and start().
RedisServer::RedisServer(const fs::path& dir) : dir_(dir), port_(free_port()) {
    start();
}

std::vector<std::string> redis_server_args(int port, const fs::path& dir) {
    return {"redis-server",
            "--port",
            std::to_string(port),
            "--bind",
            "127.0.0.1",
            "--save",
            "",
            "--appendonly",
            "no",
            "--dir",
            dir.string()};
}

void wait_listening(int port) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A completed connect() shows that the server is listening; the connection is closed at
        // once, since nothing is sent on it.
        int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("redis-server did not start on port " + std::to_string(port));
}

// A running server must be stopped first: the new process is started before the assignment
// destroys the old one, which would still hold the port. Returns once the port accepts
// connections.
void RedisServer::start() {
    process_ =
        std::make_unique<Process>(redis_server_args(port_, dir_),
                                  std::vector<std::pair<std::string, std::optional<std::string>>>{},
                                  dir_ / ("redis-" + std::to_string(port_) + ".log"));
    wait_listening(port_);
}

// Waits for the exit so that the port is released before start() binds it again. Persistence is
// off, so the stored data goes with the process and a restarted server begins empty.
void RedisServer::stop() {
    if (process_) {
        process_->kill(SIGKILL);
        process_->wait_exit(5s);
        process_.reset();
    }
}

RedisClient::RedisClient(int port) {
    auto* ctx = redisConnect("127.0.0.1", port);
    if (ctx == nullptr || ctx->err != 0) {
        if (ctx != nullptr) {
            redisFree(ctx);  // a context that failed still owns its reader
        }
        throw std::runtime_error("cannot connect to redis-server");
    }
    // Kept as a plain pointer, so the header does not need hiredis; the other methods cast it
    // back.
    ctx_ = ctx;
}

RedisClient::~RedisClient() {
    redisFree(static_cast<redisContext*>(ctx_));
}

// Sends each argument with its length, so spaces and zero bytes arrive as they are. An error
// answered by Redis comes back as an ErrorReply value; the exception is for a call that yields no
// reply at all, such as on a lost connection.
redis::RespValue RedisClient::command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(redisCommandArgv(
        static_cast<redisContext*>(ctx_), static_cast<int>(args.size()), argv.data(), lens.data()));
    if (reply == nullptr) {
        throw std::runtime_error("redis command failed");
    }
    auto value = convert(reply);
    freeReplyObject(reply);
    return value;
}

// nullopt stands for a missing key and equally for an error reply, for example when the key holds
// a hash.
std::optional<std::string> RedisClient::get(const std::string& key) {
    auto v = command({"GET", key});
    if (auto* b = std::get_if<redis::BulkString>(&v.value)) {
        return b->bytes;
    }
    return std::nullopt;
}

// Redis answers -2 for a missing key and -1 for a key without expiry. An error reply is no
// integer, so std::get throws.
long long RedisClient::ttl(const std::string& key) {
    return std::get<std::int64_t>(command({"TTL", key}).value);
}

bool RedisClient::exists(const std::string& key) {
    return std::get<std::int64_t>(command({"EXISTS", key}).value) == 1;
}

// The fields end up sorted by name, whatever order the server sent them in.
std::map<std::string, std::string> RedisClient::hgetall(const std::string& key) {
    std::map<std::string, std::string> out;
    auto list = redis::as_string_map(command({"HGETALL", key}));
    for (auto& [k, v] : list.value()) {
        out[k] = v;
    }
    return out;
}

std::vector<std::string> RedisClient::keys(const std::string& pattern) {
    return redis::as_string_list(command({"KEYS", pattern})).value();
}

// The name must be spelled as in the statistics, in lower case. Redis lists a command there only
// after it has been called, so a missing entry means 0.
long RedisClient::command_calls(const std::string& name) {
    auto info = std::get<redis::BulkString>(command({"INFO", "commandstats"}).value).bytes;
    auto at = info.find("cmdstat_" + name + ":calls=");
    if (at == std::string::npos) {
        return 0;
    }
    // Skips "cmdstat_" (8 characters), the name and ":calls=" (7), which gives the 15. For "get"
    // the number starts 18 characters after the match, and stol() stops at the comma that follows
    // it.
    return std::stol(info.substr(at + name.size() + 15));
}

pid_t RedisClient::server_pid() {
    auto info = std::get<redis::BulkString>(command({"INFO", "server"}).value).bytes;
    auto at = info.find("process_id:");
    // "process_id:" is 11 characters long; stoi() stops at the end of the line. Without the field
    // the result is 0.
    return at == std::string::npos ? 0 : std::stoi(info.substr(at + 11));
}

// The connection must already be subscribed. The time-out applies to each read, not to the whole
// loop, and stays set on the connection afterwards. nullopt means a time-out or a failed
// connection.
std::optional<std::string> RedisClient::next_message(std::chrono::milliseconds timeout) {
    auto* ctx = static_cast<redisContext*>(ctx_);
    timeval tv{};
    // Splits the milliseconds into whole seconds and microseconds: 1500 ms becomes 1 s and 500,000
    // us.
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    redisSetTimeout(ctx, tv);
    for (;;) {
        void* raw = nullptr;
        if (redisGetReply(ctx, &raw) != REDIS_OK || raw == nullptr) {
            return std::nullopt;
        }
        auto value = convert(static_cast<redisReply*>(raw));
        freeReplyObject(raw);
        auto* items = std::get_if<redis::RespArray>(&value.value);
        // A published message has three parts: "message", the channel and the payload. The
        // confirmation of a subscription has three as well, but its last part is an integer, so it
        // is passed over and the loop reads on.
        if (items != nullptr && items->size() == 3) {
            auto* kind = std::get_if<redis::BulkString>(&(*items)[0].value);
            auto* payload = std::get_if<redis::BulkString>(&(*items)[2].value);
            if (kind != nullptr && payload != nullptr && kind->bytes == "message") {
                return payload->bytes;
            }
        }
    }
}

namespace {

// When VELKOR_API_EXCHANGES names a file, every answer a test receives is appended to it as one
// JSON line, so that a later step can check them all against the published API description.
void record_exchange(const std::string& method, const std::string& target, const HttpReply& reply) {
    const char* file = std::getenv("VELKOR_API_EXCHANGES");
    // Answers of megabytes (listings of 100,000 agents) add nothing the smaller ones of the same
    // shape do not check, and would make the file huge.
    constexpr std::size_t kLargestRecorded = 1 << 20;
    // Status 0 marks a request without a whole answer, so there is nothing to check. A body of
    // exactly 1,048,576 bytes is still recorded.
    if (file == nullptr || *file == '\0' || reply.status == 0 ||
        reply.body.size() > kLargestRecorded) {
        return;
    }
    auto content_type = reply.headers.find("content-type");
    nlohmann::json line = {
        {"method", method},
        {"target", target},
        {"status", reply.status},
        {"content_type", content_type == reply.headers.end() ? "" : content_type->second},
        {"body", reply.body}};
    // Indent -1 keeps the record on one line, and line breaks inside the body are escaped. Invalid
    // UTF-8 is replaced, because dump() would otherwise throw and fail the test that made the
    // request.
    auto text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
    // Tests send from several threads, and ctest runs several test processes, at once: each line
    // goes out whole in one appending write.
    static std::mutex writing;
    // The mutex orders the threads of this process; O_APPEND makes each write of other processes
    // land at the end of the file.
    std::lock_guard lock(writing);
    int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    // Goes on after a short write and retries after an interrupting signal. On any other error the
    // rest of the line is dropped and the test carries on.
    for (std::size_t written = 0; written < text.size();) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

namespace {

// The body of a chunked answer joined; what follows an incomplete chunk (an answer cut off) is
// left out, and so is the end, so a cut-off body never reads as a whole one.
std::string dechunked(const std::string& raw, bool& complete) {
    std::string body;
    std::size_t at = 0;
    complete = false;
    for (;;) {
        auto line_end = raw.find("\r\n", at);
        if (line_end == std::string::npos) {
            return body;
        }
        // Sizes are hexadecimal: "1a" means 26 bytes. stoul() stops at the first other character,
        // so an extension after the size is ignored; a line that does not start with a number
        // makes it throw.
        std::size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
        at = line_end + 2;
        if (size == 0) {
            complete = raw.compare(at, 2, "\r\n") == 0;
            return body;
        }
        // The 2 counts the line break after the data, so a chunk is taken only when that has
        // arrived as well.
        if (raw.size() < at + size + 2) {
            return body;
        }
        body.append(raw, at, size);
        at += size + 2;
    }
}

}  // namespace

// Never throws for a refused connection or an answer without a full head: the reply then keeps
// status 0, which wait_ready() relies on while the service is starting.
HttpReply http_request(int port,
                       const std::string& method,
                       const std::string& target,
                       const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) {
        request += k + ": " + v + "\r\n";
    }
    // A POST states its length even when the body is empty, so that the server knows not to wait
    // for one.
    if (!body.empty() || method == "POST") {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // Asking the server to close is what ends the reading in raw_exchange(); on a connection kept
    // open it would wait out its 30 s poll.
    request += "Connection: close\r\n\r\n" + body;
    std::string raw = raw_exchange(port, request);

    HttpReply reply;
    auto head_end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || head_end == std::string::npos) {
        return reply;
    }
    // The code follows "HTTP/1.1 ", which is 9 characters, and has 3 digits; hence the minimum of
    // 12 bytes checked above.
    reply.status = std::stoi(raw.substr(9, 3));
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive in HTTP, so they are stored in lower case for lookups
        // such as "transfer-encoding". When a header is repeated, the last value stays.
        for (auto& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply.headers[name] = value;
    }
    reply.body = raw.substr(head_end + 4);
    auto framing = reply.headers.find("transfer-encoding");
    if (framing != reply.headers.end() && framing->second == "chunked") {
        bool complete = false;
        reply.body = dechunked(reply.body, complete);
        if (!complete) {
            reply.status = 0;  // cut off: no whole answer arrived
        }
    }
    // Comes after the chunks are joined, so the record holds the decoded body, and a cut-off
    // answer with its status 0 is left out.
    record_exchange(method, target, reply);
    return reply;
}

HttpReply post_json(int port, const std::string& target, const std::string& body) {
    return http_request(port, "POST", target, body, {{"Content-Type", "application/json"}});
}

// Returns an empty string when the connection is refused. The bytes are sent as given, so a test
// can also send malformed requests.
std::string raw_exchange(int port, const std::string& bytes) {
    int fd = connect_loopback(port);
    if (fd < 0) {
        return {};
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // test program. After a failed send the answer is still read, since a server may reply
        // before it has taken the whole request.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 30 s limit applies to each wait for data and starts again after every piece
        // received. On a time-out the bytes read so far are returned.
        if (::poll(&p, 1, 30000) <= 0) {
            break;
        }
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Returns as soon as the process is started; call wait_ready() before sending requests.
Velkor::Velkor(const fs::path& dir,
               const std::string& redis_url,
               std::vector<std::string> extra_args,
               std::vector<std::pair<std::string, std::optional<std::string>>> env)
    : port_(free_port()) {
    std::vector<std::string> argv{
        velkor_binary(), "server", "--host", "127.0.0.1", "--port", std::to_string(port_)};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // The defaults come first because build_environment() lets the last entry of a name win, so a
    // caller can replace or unset VELKOR_REDIS_URL and NO_COLOR through env.
    std::vector<std::pair<std::string, std::optional<std::string>>> full_env{
        {"VELKOR_REDIS_URL", redis_url}, {"NO_COLOR", "1"}};
    for (auto& e : env) {
        full_env.push_back(std::move(e));
    }
    process_ = std::make_unique<Process>(
        argv, full_env, dir / ("velkor-" + std::to_string(port_) + ".log"));
}

bool Velkor::wait_ready(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A service that exits during start-up is reported at once, without using up the time-out.
        if (!process_->running()) {
            return false;
        }
        if (http_request(port_, "GET", "/").status == 200) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Reads the log through Process::output(), so each call waits for the output to settle.
std::vector<std::string> Velkor::log_lines(const std::string& needle) const {
    std::vector<std::string> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// Gives the two outputs separately, unlike Process, by sending them to different files in a
// temporary directory. Exit code -1 stands for an end by signal, which includes the kill after the
// time-out.
RunResult run_velkor(const std::vector<std::string>& args,
                     std::vector<std::pair<std::string, std::optional<std::string>>> env,
                     std::chrono::milliseconds timeout,
                     const fs::path& binary) {
    TempDir dir;
    std::vector<std::string> argv{binary.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert(env.begin(), {"NO_COLOR", "1"});  // the caller's own value wins
    pid_t pid = spawn(argv, env, dir.path() / "out", dir.path() / "err");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            break;
        }
        // The second waitpid() blocks until the killed child is reaped, so the files are complete
        // before they are read.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The files are read into the result before dir is destroyed and removes them.
    return {code, read_file(dir.path() / "out"), read_file(dir.path() / "err")};
}

// Static members of the base class are shared by all suites derived from it, so each suite fills
// them in SetUpTestSuite() and empties them in TearDownTestSuite().
std::unique_ptr<TempDir> ServiceTest::dir_;
std::unique_ptr<RedisServer> ServiceTest::redis_;
std::unique_ptr<RedisClient> ServiceTest::client_;
std::unique_ptr<Velkor> ServiceTest::service_;

void ServiceTest::SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    redis_ = std::make_unique<RedisServer>(dir_->path());
    client_ = std::make_unique<RedisClient>(redis_->port());
    // Several request threads, whatever the machine has: the suites' requests and their Redis
    // connections are spread over threads, as on a larger machine.
    service_ = std::make_unique<Velkor>(
        dir_->path(), redis_->url(), std::vector<std::string>{"--threads", "3"});
    ASSERT_TRUE(service_->wait_ready()) << service_->log();
}

// The service goes before the Redis it is connected to, and the directory goes last because the
// processes keep their logs in it.
void ServiceTest::TearDownTestSuite() {
    service_.reset();
    client_.reset();
    redis_.reset();
    dir_.reset();
}

// The pid separates test processes running at once, and the counter separates repeated calls
// within one, giving for example "t4711-Name-0" and then "t4711-Name-1". Call it from a running
// test: outside one there is no current test info to take the name from.
std::string ServiceTest::unique_scope() const {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("t") + std::to_string(::getpid()) + "-" + info->name() + "-" +
           std::to_string(counter++);
}

}  // namespace velkor::testing
