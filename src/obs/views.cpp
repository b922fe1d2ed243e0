/*
 * Renders a list of snapshots as one of four views, each either as text for a terminal or as JSON.
 * `write_view` picks the renderer, and the output passes through a `ViewOutput` to the caller's
 * sink, with a flush at the end. The text views use the fields already read into each snapshot,
 * either totalled or as table rows. The JSON lists instead reprint parts of the stored canonical
 * document, so they also carry members that the tables do not show.
 */
#include "obs/views.hpp"

#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "models/json_writer.hpp"
#include "obs/document.hpp"
#include "obs/format.hpp"
#include "obs/table.hpp"
#include "redis/redis_url.hpp"

namespace velkor::obs {

namespace {

constexpr const char* kNoSnapshots = "(no obs snapshots found)\n";
constexpr const char* kNoConnections = "(no connections reported)\n";
constexpr const char* kLinksNote =
    "Note: per-link traffic counters (BW, BYTES, PENDING, ERRORS) are not yet accounted in v0 "
    "and render as '-'. See `velkor obs nics` for per-NIC traffic.\n";

// Totals stop at the largest value rather than wrapping around to a small, wrong one.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    // The test is rearranged so that it cannot wrap itself: `max - b` is always valid. With a =
    // max - 5 and b = 10, a exceeds max - 10 and the result is max.
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // A signed sum overflows only when both operands have the same sign, so the sign of `b`
        // alone tells which limit was passed.
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

std::string decimal(std::uint64_t n) {
    return fmt::format("{}", n);
}

// Needed for `pending_ops`, the one signed traffic counter, which can therefore print with a minus
// sign.
std::string decimal(std::int64_t n) {
    return fmt::format("{}", n);
}

template <class Integer>
void write_integer(std::string& out, Integer value) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the
    // conversion always fits and its error code need not be checked. `to_chars` writes no
    // terminator, hence the append by range.
    char digits[24];
    auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out.append(digits, end);
}

// The layout of the library's `dump(2)` (members in its sorted order, "{}" and "[]" for empty
// containers), with numbers in their shortest form as the service writes them. `depth` is the
// indentation of the line the value starts on.
void write_pretty(std::string& out, const json& value, std::size_t depth) {
    switch (value.type()) {
        case json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (const auto& [name, member] : value.get_ref<const json::object_t&>()) {
                // The separator is written before each member but the first, so nothing has to be
                // removed after the last one.
                if (!first) {
                    out += ",\n";
                }
                first = false;
                out.append(depth + 2, ' ');
                models::write_json_string(out, name);
                out += ": ";
                write_pretty(out, member, depth + 2);
            }
            out.push_back('\n');
            out.append(depth, ' ');
            out.push_back('}');
            return;
        }
        case json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const auto& item : value.get_ref<const json::array_t&>()) {
                if (!first) {
                    out += ",\n";
                }
                first = false;
                out.append(depth + 2, ' ');
                write_pretty(out, item, depth + 2);
            }
            out.push_back('\n');
            out.append(depth, ' ');
            out.push_back(']');
            return;
        }
        case json::value_t::string:
            models::write_json_string(out, value.get_ref<const json::string_t&>());
            return;
        case json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case json::value_t::number_integer:
            write_integer(out, value.get<std::int64_t>());
            return;
        case json::value_t::number_unsigned:
            write_integer(out, value.get<std::uint64_t>());
            return;
        case json::value_t::number_float:
            out += models::shortest_double_text(value.get<double>());
            return;
        case json::value_t::null:
        case json::value_t::binary:
        case json::value_t::discarded:
            // Left to the library, which prints null as `null`. The `replace` handler makes it
            // substitute invalid UTF-8 instead of throwing.
            out += value.dump(-1, ' ', false, json::error_handler_t::replace);
            return;
    }
}

// A pretty-printed array written element by element, each element printed by the caller at
// the indentation of the array's members.
class JsonArrayWriter {
public:
    explicit JsonArrayWriter(ViewOutput& out) : out_(out) {}

    /// The text to print the next element to.
    std::string& next() {
        // Called before the separator is added, so the previous element is complete at this point.
        // The caller has to print its element in full before asking for the next one.
        out_.boundary();
        // The two spaces place the first line of the element; its further lines are indented by
        // the printer, which is why callers pass it a depth of 2.
        out_.text() += empty_ ? "[\n  " : ",\n  ";
        empty_ = false;
        return out_.text();
    }
    void finish() { out_.text() += empty_ ? "[]\n" : "\n]\n"; }

private:
    ViewOutput& out_;
    bool empty_ = true;
};

// Object entries of the array `member` of every document get the snapshot's identity and age
// set; entries of any other type are written unchanged.
void tagged_entries(ViewOutput& out,
                    const std::vector<ObsSnapshot>& snapshots,
                    std::string_view member,
                    std::string_view peer_member) {
    JsonArrayWriter array(out);
    std::string peer;
    std::string age;
    for (const auto& s : snapshots) {
        auto entries = canonical_elements(canonical_member(s.document, member));
        // A snapshot without entries adds nothing to the array, so its tags are not prepared.
        if (entries.empty()) {
            continue;
        }
        peer.clear();
        // Tag values are JSON text: the peer id is written as a quoted, escaped string, the age as
        // a bare number.
        models::write_json_string(peer, s.peer_id);
        age.clear();
        write_integer(age, s.age_ms);
        // In name order, as the printed object's members are.
        const std::vector<ExtraMember> tags = {{"age_ms", age}, {peer_member, peer}};
        for (auto entry : entries) {
            // The first character is enough to tell the type, since only an object starts with a
            // brace. This relies on entries being non-empty and without leading space.
            if (entry.front() == '{') {
                write_pretty_with_members(array.next(), entry, 2, tags);
            } else {
                write_pretty_canonical(array.next(), entry, 2);
            }
        }
    }
    array.finish();
}

std::string status_text(const std::vector<ObsSnapshot>& snapshots, const app::ObsQueryArgs& args) {
    auto t = status_totals(snapshots);
    return fmt::format(
        "Redis: {}  Scope: {}\n"
        "Peers: {} alive, {} stale, {} stopped\n"
        "Total: assign={} batch={} bytes={} pending={} errors={}\n"
        "Estimated BW: {} (EWMA)\n",
        redis::redact_url(args.redis_url),
        args.scope ? *args.scope : "(none)",
        t.alive,
        t.stale,
        t.stopped,
        t.assign_total,
        t.batch_total,
        human_bytes(t.completed_bytes_total),
        t.pending_ops,
        t.error_total,
        human_bps(t.ewma_bandwidth_bps));
}

std::string status_json(const std::vector<ObsSnapshot>& snapshots) {
    auto t = status_totals(snapshots);
    // The object keeps its members sorted by name, so the order of these assignments does not show
    // in the output: "assign_total" is printed before "stale".
    json out = json::object();
    out["alive"] = t.alive;
    out["stale"] = t.stale;
    out["stopped"] = t.stopped;
    out["assign_total"] = t.assign_total;
    out["completed_bytes_total"] = t.completed_bytes_total;
    out["error_total"] = t.error_total;
    out["pending_ops"] = t.pending_ops;
    out["ewma_bandwidth_bps"] = t.ewma_bandwidth_bps;
    return pretty_json(out);
}

// One row per snapshot. The cells below have to follow the order of the headers, and the
// right-aligned indices count the same columns: 5 to 10 are ASSIGN to ERRORS, while PID and AGE
// stay left-aligned.
void peers_text(ViewOutput& out, const std::vector<ObsSnapshot>& snapshots) {
    if (snapshots.empty()) {
        out.text() += kNoSnapshots;
        return;
    }
    auto table = obs_table({"PEER",
                            "HOST",
                            "PID",
                            "AGE",
                            "STATE",
                            "ASSIGN",
                            "BATCH",
                            "BW",
                            "BYTES",
                            "PENDING",
                            "ERRORS"},
                           {5, 6, 7, 8, 9, 10});
    // 96 bytes per row is an estimate that only sizes the buffers; longer rows still fit.
    table.reserve(snapshots.size(), 96);
    for (const auto& s : snapshots) {
        const auto& c = s.summary;
        table.add_row({s.peer_id,
                       s.host,
                       decimal(s.pid),
                       human_age(s.age_ms),
                       std::string(state_word(s)),
                       decimal(c.assign_total),
                       decimal(c.batch_total),
                       human_bps(s.ewma_bandwidth_bps),
                       human_bytes(c.completed_bytes_total),
                       decimal(c.pending_ops),
                       decimal(c.error_total)});
    }
    table.render_to(out);
}

// Prints each stored document whole. Without snapshots the result is an empty array, not the
// message of the text view, so the output remains valid JSON.
void peers_json(ViewOutput& out, const std::vector<ObsSnapshot>& snapshots) {
    JsonArrayWriter array(out);
    for (const auto& s : snapshots) {
        write_pretty_canonical(array.next(), s.document, 2);
    }
    array.finish();
}

void nics_text(ViewOutput& out, const std::vector<ObsSnapshot>& snapshots) {
    auto table = obs_table({"PEER",
                            "NIC",
                            "AGE",
                            "ASSIGN",
                            "BATCH",
                            "BW",
                            "BYTES",
                            "PENDING",
                            "ERRORS",
                            "POST_BYTES",
                            "POST_FAIL",
                            "CQ_ERR"},
                           {3, 4, 5, 6, 7, 8, 9, 10, 11});
    // One row per NIC rather than per snapshot, so the rows are counted first to size the table in
    // one step. A snapshot with two NICs repeats its peer and age on both rows.
    std::size_t rows = 0;
    for (const auto& s : snapshots) {
        rows += s.nics.size();
    }
    table.reserve(rows, 96);
    for (const auto& s : snapshots) {
        for (const auto& nic : s.nics) {
            // The age belongs to the snapshot as a whole, whereas the counters and bandwidth are
            // the NIC's own and not those of the peer's summary.
            table.add_row({s.peer_id,
                           nic.nic,
                           human_age(s.age_ms),
                           decimal(nic.counters.assign_total),
                           decimal(nic.counters.batch_total),
                           human_bps(nic.ewma_bandwidth_bps),
                           human_bytes(nic.counters.completed_bytes_total),
                           decimal(nic.counters.pending_ops),
                           decimal(nic.counters.error_total),
                           human_bytes(nic.post_bytes_total),
                           decimal(nic.post_failures_total),
                           decimal(nic.cq_errors_total)});
        }
    }
    if (table.row_count() == 0) {
        out.text() += kNoSnapshots;
        return;
    }
    table.render_to(out);
}

void links_text(ViewOutput& out, const std::vector<ObsSnapshot>& snapshots) {
    if (snapshots.empty()) {
        out.text() += kNoSnapshots;
        return;
    }
    auto table = obs_table(
        {"SRC_PEER", "SRC_NIC", "DST_PEER", "DST_NIC", "STATE", "BW", "BYTES", "PENDING", "ERRORS"},
        {5, 6, 7, 8});
    std::size_t rows = 0;
    for (const auto& s : snapshots) {
        rows += s.connections.size();
    }
    table.reserve(rows, 64);
    for (const auto& s : snapshots) {
        for (const auto& c : s.connections) {
            // The last four columns hold a fixed "-" in each row; `kLinksNote`, printed below the
            // table, explains them.
            table.add_row(
                {s.peer_id, c.local_nic, c.peer, c.remote_nic, c.state, "-", "-", "-", "-"});
        }
    }
    // Snapshots exist at this point but none of them lists a connection, which gets a different
    // message from having no snapshots at all.
    if (table.row_count() == 0) {
        out.text() += kNoConnections;
        return;
    }
    table.render_to(out);
    // The table already ends its last line, so this adds an empty line before the note.
    out.text() += "\n";
    out.text() += kLinksNote;
}

}  // namespace

// Counts snapshots by state and adds up their summaries. Counters are added whatever the state, so
// the totals include stale and stopped peers. A state word other than the three tested adds to the
// totals but to none of the counts.
StatusTotals status_totals(const std::vector<ObsSnapshot>& snapshots) {
    StatusTotals t;
    for (const auto& s : snapshots) {
        auto state = state_word(s);
        if (state == "alive") {
            ++t.alive;
        } else if (state == "stale") {
            ++t.stale;
        } else if (state == "stopped") {
            ++t.stopped;
        }
        const auto& c = s.summary;
        // Integer totals stop at their limits, so one snapshot reporting a huge value leaves the
        // total at the maximum rather than making it small.
        t.assign_total = add_saturating(t.assign_total, c.assign_total);
        t.batch_total = add_saturating(t.batch_total, c.batch_total);
        t.completed_bytes_total = add_saturating(t.completed_bytes_total, c.completed_bytes_total);
        t.error_total = add_saturating(t.error_total, c.error_total);
        t.pending_ops = add_saturating(t.pending_ops, c.pending_ops);
        // A floating-point sum does not wrap around, so it needs no limit of its own.
        t.ewma_bandwidth_bps += s.ewma_bandwidth_bps;
    }
    return t;
}

// Starts at depth 0 and ends the text with a line break, which `write_pretty` leaves out because
// it also prints nested values.
std::string pretty_json(const json& value) {
    std::string out;
    write_pretty(out, value, 0);
    out.push_back('\n');
    return out;
}

// The status view is built as one string and appended whole; the other views write to `out` as
// they go, so that long lists need not be held as one text. The sink is moved into `out` and
// receives the text from there.
void write_view(app::ObsView view,
                const std::vector<ObsSnapshot>& snapshots,
                const app::ObsQueryArgs& args,
                TextSink sink) {
    ViewOutput out(std::move(sink));
    switch (view) {
        case app::ObsView::Status:
            out.text() += args.json ? status_json(snapshots) : status_text(snapshots, args);
            break;
        case app::ObsView::Peers:
            args.json ? peers_json(out, snapshots) : peers_text(out, snapshots);
            break;
        case app::ObsView::Nics:
            args.json ? tagged_entries(out, snapshots, "nics", "peer_id")
                      : nics_text(out, snapshots);
            break;
        case app::ObsView::Links:
            args.json ? tagged_entries(out, snapshots, "connections", "src_peer")
                      : links_text(out, snapshots);
            break;
    }
    // Text added after a view's last `boundary()`, such as a closing bracket, a bottom border or
    // the links note, still has to be handed to the sink.
    out.flush();
}

std::string render_view(app::ObsView view,
                        const std::vector<ObsSnapshot>& snapshots,
                        const app::ObsQueryArgs& args) {
    std::string text;
    // The sink refers to the local `text`, which is valid because `write_view` has finished with
    // it by the time it returns. The pieces arrive in order, so joining them gives the same text
    // as the streamed form.
    write_view(view, snapshots, args, [&text](std::string_view piece) { text += piece; });
    return text;
}

}  // namespace velkor::obs
