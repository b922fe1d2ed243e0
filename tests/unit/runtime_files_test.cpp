/*
 * Checks where the command line tool keeps its runtime files, how it writes, reads and removes
 * them, and how it shows a log and tidies an address. The functions that work on the pid and
 * metadata files take no path, so their tests point VELKOR_RUNTIME_DIR into a ScratchDir before
 * calling them. Reads have two layers: the outer result separates failure from success, and the
 * optional inside separates a record from none. sample_meta and kSampleMetaText are two forms of
 * one record and must change together.
 */
#include "cli/runtime_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../common/scoped_env.hpp"
#include "cli/health_probe.hpp"
#include "cli/process_control.hpp"

namespace velkor::cli {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and deletes it with all its content when the test ends, also
// when an ASSERT returns early. Copying is disabled because two owners would both delete the same
// tree.
class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not
        // a string literal.
        std::string pattern = (fs::temp_directory_path() / "velkor-unit-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Replaces existing content. The temporary stream is closed at the end of the statement, so the
// bytes can be read back as soon as this returns.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string, so only a comparison with non-empty text
// also proves that the file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// VELKOR_RUNTIME_DIR is taken as the directory itself, while XDG_RUNTIME_DIR gets a velkor
// subdirectory: /srv/rt gives /srv/rt/velkor.pid, but /run/user/1000 gives
// /run/user/1000/velkor/velkor.pid. With neither usable, /tmp/velkor is the fallback.
TEST(RuntimeDir, FirstUsableVariableWins) {
    struct Case {
        std::optional<std::string> velkor;
        std::optional<std::string> xdg;
        std::string expected_pid_file;
    };
    const Case cases[] = {
        {"/srv/rt", "/run/user/1000", "/srv/rt/velkor.pid"},
        {std::nullopt, "/run/user/1000", "/run/user/1000/velkor/velkor.pid"},
        {std::nullopt, std::nullopt, "/tmp/velkor/velkor.pid"},
        {"", "/run/user/1000", "velkor.pid"},  // empty: the current directory
        {"rel/dir", std::nullopt, "rel/dir/velkor.pid"},
        {"bad\xff", "/run/user/1000", "/run/user/1000/velkor/velkor.pid"},  // not text: unset
        {std::nullopt, "bad\xff", "/tmp/velkor/velkor.pid"},
    };
    for (const auto& c : cases) {
        // Both variables are set up for each row, because a value inherited from the shell that
        // runs the tests could otherwise decide the result.
        testing::ScopedEnv velkor("VELKOR_RUNTIME_DIR", c.velkor);
        testing::ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdg);
        EXPECT_EQ(pid_file(), fs::path(c.expected_pid_file)) << c.expected_pid_file;
        EXPECT_EQ(default_log_file(), runtime_dir() / "velkor.log");
    }
}

TEST(ReadPid, ParsesDigitsAndTreatsEverythingElseAsNone) {
    ScratchDir dir;
    testing::ScopedEnv env("VELKOR_RUNTIME_DIR", dir.path().string());
    struct Case {
        std::string content;
        std::optional<std::uint32_t> expected;
    };
    // Whitespace around the number, one leading plus and leading zeros are accepted, and 007 is
    // read as decimal 7. Whitespace between digits, a second sign or trailing letters make the
    // whole content count as no pid, so 4242abc does not become 4242.
    const Case cases[] = {
        {"4242", 4242},
        {"4242\n", 4242},
        {"+4242", 4242},
        {" \t4242\r\n", 4242},
        {"007", 7},
        {"2147483647", 2147483647},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"abc", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"42 43", std::nullopt},
        {"0x10", std::nullopt},
        {"4242abc", std::nullopt},
        {"4294967296", std::nullopt},  // beyond 32 bits
        // Signalling these would reach a whole process group (0: our own; above
        // 2147483647 the pid is negative as pid_t), so they are never a pid.
        {"0", std::nullopt},
        {"+0", std::nullopt},
        {"2147483648", std::nullopt},
        {"4294967295", std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(dir.path() / "velkor.pid", c.content);
        auto pid = read_pid();
        // Checks the outer result only: unusable text is still a successful read. The next line
        // compares the optional inside it.
        ASSERT_TRUE(pid) << c.content;
        EXPECT_EQ(*pid, c.expected) << "content: \"" << c.content << "\"";
    }

    // A missing file means that no pid is recorded, which is an answer and not an error.
    fs::remove(dir.path() / "velkor.pid");
    EXPECT_EQ(read_pid().value(), std::nullopt);

    // The byte 0xff cannot occur in UTF-8. Unlike abc, which is text but no number, it makes the
    // read itself fail.
    write_file(dir.path() / "velkor.pid", "42\xff");
    auto not_text = read_pid();
    ASSERT_FALSE(not_text);
    EXPECT_EQ(not_text.error().message,
              std::make_error_code(std::errc::illegal_byte_sequence).message());

    // The file has to go first, since a directory cannot be created under a name that a file still
    // holds.
    fs::remove(dir.path() / "velkor.pid");
    fs::create_directory(dir.path() / "velkor.pid");
    auto directory = read_pid();
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message, "Is a directory");
}

// The values are given by position, so they must follow the member order of RuntimeMeta. The two
// empty optionals at the end leave no key in kSampleMetaText.
RuntimeMeta sample_meta() {
    return RuntimeMeta{4242,
                       "http://127.0.0.1:3000",
                       {"/usr/bin/velkor", "server", "--host", "0.0.0.0", "--port", "3000"},
                       "/tmp/velkor/velkor.log",
                       1700000000,
                       "redis://:***@127.0.0.1:6379",
                       123456789,
                       std::nullopt,
                       std::nullopt};
}

// Compared byte for byte with meta_text and with the file on disk, so the two-space indent, the
// key order and the missing final line feed all matter.
constexpr const char* kSampleMetaText = R"({
  "pid": 4242,
  "address": "http://127.0.0.1:3000",
  "cmd": [
    "/usr/bin/velkor",
    "server",
    "--host",
    "0.0.0.0",
    "--port",
    "3000"
  ],
  "log": "/tmp/velkor/velkor.log",
  "started_at": 1700000000,
  "redis_url": "redis://:***@127.0.0.1:6379",
  "start_ticks": 123456789
})";

// Compares the seven members that appear in kSampleMetaText. The last two that sample_meta leaves
// empty are not looked at, and a new member is noticed by the tests only once it is added here.
bool same_meta(const RuntimeMeta& a, const RuntimeMeta& b) {
    return a.pid == b.pid && a.address == b.address && a.cmd == b.cmd && a.log == b.log &&
           a.started_at == b.started_at && a.redis_url == b.redis_url &&
           a.start_ticks == b.start_ticks;
}

TEST(RuntimeMeta, WrittenIndentedInMemberOrderAndReadInAnyOrder) {
    EXPECT_EQ(meta_text(sample_meta()), kSampleMetaText);

    // The keys are shuffled and an unknown one is added: members are found by name, and a key that
    // the reader does not know is skipped.
    auto reordered =
        parse_meta(R"({"started_at":1700000000,"log":"/tmp/velkor/velkor.log","extra":[1],)"
                   R"("cmd":["/usr/bin/velkor","server","--host","0.0.0.0","--port","3000"],)"
                   R"("start_ticks":123456789,"redis_url":"redis://:***@127.0.0.1:6379",)"
                   R"("address":"http://127.0.0.1:3000","pid":4242})");
    ASSERT_TRUE(reordered);
    EXPECT_TRUE(same_meta(*reordered, sample_meta()));

    // From the fifth row on, the record is complete but for one bad value, so that value alone
    // explains the refusal: a pid one past 32 bits, a negative pid, a number inside cmd, a number
    // as the address.
    const char* unusable[] = {
        "",
        "not json",
        "[]",
        R"({"pid":1,"address":"a","cmd":[],"log":"l"})",  // started_at missing
        R"({"pid":4294967296,"address":"a","cmd":[],"log":"l","started_at":1,)"
        R"("redis_url":"","start_ticks":1})",
        R"({"pid":-1,"address":"a","cmd":[],"log":"l","started_at":1,)"
        R"("redis_url":"","start_ticks":1})",
        R"({"pid":1,"address":"a","cmd":[1],"log":"l","started_at":1,)"
        R"("redis_url":"","start_ticks":1})",
        R"({"pid":1,"address":7,"cmd":[],"log":"l","started_at":1,)"
        R"("redis_url":"","start_ticks":1})",
    };
    for (const char* text : unusable) {
        EXPECT_FALSE(parse_meta(text)) << text;
    }

    // Older builds wrote no start time: such a record is read, and written back without one.
    const char* older =
        R"({"pid":1,"address":"a","cmd":[],"log":"l","started_at":1,"redis_url":""})";
    auto without_start = parse_meta(older);
    ASSERT_TRUE(without_start) << older;
    EXPECT_EQ(without_start->start_ticks, std::nullopt);
    // An empty start time drops the key altogether; it is not written as null or zero.
    EXPECT_EQ(meta_text(*without_start).find("start_ticks"), std::string::npos);
}

TEST(RuntimeFiles, WriteCreatesTheDirectoryAndCleanupKeepsTheLog) {
    ScratchDir dir;
    // Neither a nor b exists yet, so write_runtime has to create both levels.
    testing::ScopedEnv env("VELKOR_RUNTIME_DIR", (dir.path() / "a" / "b").string());
    ASSERT_TRUE(write_runtime(sample_meta()));
    // The runtime directory itself is private; its parents are ordinary directories.
    EXPECT_EQ(fs::status(dir.path() / "a/b").permissions(), fs::perms::owner_all);
    // The pid is written without a line feed, although read_pid would accept one.
    EXPECT_EQ(read_file(dir.path() / "a/b/velkor.pid"), "4242");
    EXPECT_EQ(read_file(dir.path() / "a/b/velkor.meta.json"), kSampleMetaText);
    auto meta = read_meta();
    // The first check rules out a read error, the second an absent record; both must hold before
    // the double dereference below.
    ASSERT_TRUE(meta && *meta);
    EXPECT_TRUE(same_meta(**meta, sample_meta()));

    write_file(dir.path() / "a/b/velkor.log", "kept\n");
    cleanup_runtime();
    EXPECT_FALSE(fs::exists(dir.path() / "a/b/velkor.pid"));
    EXPECT_FALSE(fs::exists(dir.path() / "a/b/velkor.meta.json"));
    EXPECT_EQ(read_file(dir.path() / "a/b/velkor.log"), "kept\n");
    cleanup_runtime();  // nothing left to remove: still fine
    // After the cleanup the metadata is simply absent, which read_meta reports as a success with
    // nothing inside.
    EXPECT_EQ(read_meta().value(), std::nullopt);

    // A runtime directory below a regular file cannot be created.
    write_file(dir.path() / "file", "");
    // Overrides the earlier setting for the rest of the test. Being declared later, it is also
    // destroyed first.
    testing::ScopedEnv blocked("VELKOR_RUNTIME_DIR", (dir.path() / "file" / "rt").string());
    auto failed = write_runtime(sample_meta());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Not a directory");
}

// Every file error keeps the system's text first and names the action and the path as its cause.
TEST(RuntimeFiles, FileErrorsNameTheActionAndThePath) {
    ScratchDir scratch;
    const fs::path root = scratch.path();
    write_file(root / "file", "");
    fs::create_directories(root / "pid-is-dir/velkor.pid");
    // This is the mode write_runtime gives a runtime directory it creates, so the prepared
    // directories look like real ones.
    fs::permissions(root / "pid-is-dir", fs::perms::owner_all);
    fs::create_directories(root / "meta-is-link");
    fs::permissions(root / "meta-is-link", fs::perms::owner_all);
    // The link leads to an existing file, so following it would find something to read. The
    // expected error shows that read_meta refuses the link itself.
    fs::create_symlink(root / "file", root / "meta-is-link/velkor.meta.json");

    // Generic because the actions return different result types. Success becomes an empty
    // optional, which the ASSERT in the loop reports as a missing error.
    auto error_of = [](const auto& result) -> std::optional<app::CommandError> {
        if (result) {
            return std::nullopt;
        }
        return result.error();
    };
    struct Case {
        fs::path runtime_dir;
        // Stored as a callable so that it runs inside the loop, after the variable has been set
        // for its row. Calling the functions while the table is built would use the wrong
        // directory.
        std::function<std::optional<app::CommandError>()> action;
        std::string message;
        std::string cause;
    };
    // The cause names the path that failed, not the one asked for: with file/a/rt as runtime
    // directory, the parent file/a is the first that cannot be created. For the same pid path, the
    // verb tells writing (create) from reading (read).
    const Case cases[] = {
        {root / "file/a/rt",
         [&] { return error_of(write_runtime(sample_meta())); },
         "Not a directory",
         "cannot create " + (root / "file/a").string() + ": Not a directory"},
        {root / "file/rt",
         [&] { return error_of(check_runtime_dir()); },
         "Not a directory",
         "cannot inspect " + (root / "file/rt").string() + ": Not a directory"},
        {root / "pid-is-dir",
         [&] { return error_of(write_runtime(sample_meta())); },
         "Is a directory",
         "cannot create " + (root / "pid-is-dir/velkor.pid").string() + ": Is a directory"},
        {root / "pid-is-dir",
         [&] { return error_of(read_pid()); },
         "Is a directory",
         "cannot read " + (root / "pid-is-dir/velkor.pid").string() + ": Is a directory"},
        {root / "meta-is-link",
         [&] { return error_of(read_meta()); },
         "Too many levels of symbolic links",
         "cannot read " + (root / "meta-is-link/velkor.meta.json").string() +
             ": Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv env("VELKOR_RUNTIME_DIR", c.runtime_dir.string());
        auto error = c.action();
        ASSERT_TRUE(error) << c.cause;
        EXPECT_EQ(error->message, c.message) << c.cause;
        // Comparing the whole vector also proves that there is exactly one cause.
        EXPECT_EQ(error->causes, std::vector<std::string>{c.cause});
    }
}

TEST(PrintRecentLog, ShowsTheLastLinesWrittenAfterTheOffset) {
    ScratchDir dir;
    const auto log = dir.path() / "velkor.log";
    const std::string old = "from an earlier run\n";
    write_file(log, old + "one\r\ntwo\n\nthree\nfour without line feed");
    struct Case {
        std::uint64_t offset;
        std::size_t max_lines;
        std::string expected;
    };
    // The offset counts bytes: the old line takes 20, so reading starts at "one". Five lines
    // follow, the empty one included, and a limit of 2 keeps the last two. Carriage returns are
    // dropped and the unfinished last line gains a line feed. With nothing to show, the heading is
    // left out too.
    const Case cases[] = {
        {old.size(), 80, "\nrecent log:\none\ntwo\n\nthree\nfour without line feed\n"},
        {old.size(), 2, "\nrecent log:\nthree\nfour without line feed\n"},
        {0, 1, "\nrecent log:\nfour without line feed\n"},
        {fs::file_size(log), 80, ""},       // nothing new
        {fs::file_size(log) + 10, 80, ""},  // past the end
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        print_recent_log(log, c.offset, c.max_lines, out);
        EXPECT_EQ(out.str(), c.expected) << c.offset << " " << c.max_lines;
    }
    // A log that does not exist prints nothing at all and raises no error.
    std::ostringstream missing;
    print_recent_log(dir.path() / "missing.log", 0, 80, missing);
    EXPECT_EQ(missing.str(), "");
}

TEST(NormalizeAddress, AddsHttpAndDropsTrailingSlashes) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"127.0.0.1:3000/", "http://127.0.0.1:3000"},
        {"127.0.0.1:3000", "http://127.0.0.1:3000"},
        {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
        {"https://10.0.0.7:3000/", "https://10.0.0.7:3000"},
        {"http://h:1///", "http://h:1"},
        {"", "http://"},
        {"///", "http://"},
        {"[::1]:3000", "http://[::1]:3000"},
        {"http://127.0.0.1:3000/health", "http://127.0.0.1:3000/health"},
        // Only the exact lower-case schemes count as schemes.
        {"HTTP://h:1", "http://HTTP://h:1"},
        {"ftp://h:1/", "http://ftp://h:1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_address(c.input), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace velkor::cli
