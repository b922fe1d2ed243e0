#include "obs/views.hpp"

#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "models/json_writer.hpp"
#include "obs/format.hpp"
#include "obs/snapshot_reader.hpp"
#include "obs/table.hpp"
#include "redis/redis_url.hpp"
#include "util/utf8.hpp"

namespace velkor::obs {

namespace {

constexpr const char* kNoSnapshots = "(no obs snapshots found)\n";
constexpr const char* kNoConnections = "(no connections reported)\n";
constexpr const char* kLinksNote =
    "Note: per-link traffic counters (BW, BYTES, PENDING, ERRORS) are not yet accounted in v0 "
    "and render as '-'. See `velkor obs nics` for per-NIC traffic.\n";

// Totals stop at the largest value rather than wrapping around to a small, wrong one.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

std::string decimal(std::uint64_t n) {
    return fmt::format("{}", n);
}

std::string decimal(std::int64_t n) {
    return fmt::format("{}", n);
}

// Text as the library writes it (UTF-8 kept, control characters escaped as \u00xx, bytes that
// are not UTF-8 replaced).
void write_string(std::string& out, const std::string& text) {
    if (!util::is_valid_utf8(text)) {
        out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
        return;
    }
    out.push_back('"');
    // Runs of plain characters are copied whole; only the few that need escaping go one by one.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) {
            continue;
        }
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        }
    }
    out.append(text, run, text.size() - run);
    out.push_back('"');
}

template <class Integer>
void write_integer(std::string& out, Integer value) {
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
                if (!first) {
                    out += ",\n";
                }
                first = false;
                out.append(depth + 2, ' ');
                write_string(out, name);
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
            write_string(out, value.get_ref<const json::string_t&>());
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
            out += value.dump(-1, ' ', false, json::error_handler_t::replace);
            return;
    }
}

// A pretty-printed array written element by element, so that the documents of a large fleet
// never have to be held as one tree.
class JsonArrayWriter {
public:
    /// `expected_bytes`: a guess of the output size, to grow the text once rather than often.
    explicit JsonArrayWriter(std::size_t expected_bytes = 0) { out_.reserve(expected_bytes); }

    void add(const json& element) {
        out_ += out_.empty() ? "[\n  " : ",\n  ";
        write_pretty(out_, element, 2);
    }
    std::string finish() {
        if (out_.empty()) {
            return "[]\n";
        }
        out_ += "\n]\n";
        return std::move(out_);
    }

private:
    std::string out_;
};

// Pretty printing about doubles a compact document.
std::size_t pretty_size_guess(const std::vector<ObsSnapshot>& snapshots) {
    std::size_t compact = 0;
    for (const auto& s : snapshots) {
        compact += s.raw.size();
    }
    return compact * 2;
}

// Object entries of the array `member` of every document get the snapshot's identity and age
// set; entries of any other type are written unchanged.
std::string tagged_entries(const std::vector<ObsSnapshot>& snapshots,
                           std::string_view member,
                           const std::string& peer_member) {
    // The arrays are a part of each document: a smaller share of the guess will do.
    JsonArrayWriter out(pretty_size_guess(snapshots) / 2);
    for (const auto& s : snapshots) {
        auto doc = parse_document(s.raw);
        if (!doc || !doc->is_object()) {
            continue;
        }
        auto it = doc->find(member);
        if (it == doc->end() || !it->is_array()) {
            continue;
        }
        for (auto& entry : *it) {
            if (entry.is_object()) {
                entry[peer_member] = s.peer_id;
                entry["age_ms"] = s.age_ms;
            }
            out.add(entry);
        }
    }
    return out.finish();
}

}  // namespace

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
        t.assign_total = add_saturating(t.assign_total, c.assign_total);
        t.batch_total = add_saturating(t.batch_total, c.batch_total);
        t.completed_bytes_total = add_saturating(t.completed_bytes_total, c.completed_bytes_total);
        t.error_total = add_saturating(t.error_total, c.error_total);
        t.pending_ops = add_saturating(t.pending_ops, c.pending_ops);
        t.ewma_bandwidth_bps += s.ewma_bandwidth_bps;
    }
    return t;
}

std::string status_text(const std::vector<ObsSnapshot>& snapshots, const cli::ObsQueryArgs& args) {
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

std::string peers_text(const std::vector<ObsSnapshot>& snapshots) {
    if (snapshots.empty()) {
        return kNoSnapshots;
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
    return table.render();
}

std::string peers_json(const std::vector<ObsSnapshot>& snapshots) {
    JsonArrayWriter out(pretty_size_guess(snapshots));
    for (const auto& s : snapshots) {
        if (auto doc = parse_document(s.raw)) {
            out.add(*doc);
        }
    }
    return out.finish();
}

std::string nics_text(const std::vector<ObsSnapshot>& snapshots) {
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
    for (const auto& s : snapshots) {
        for (const auto& nic : s.nics) {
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
        return kNoSnapshots;
    }
    return table.render();
}

std::string nics_json(const std::vector<ObsSnapshot>& snapshots) {
    return tagged_entries(snapshots, "nics", "peer_id");
}

std::string links_text(const std::vector<ObsSnapshot>& snapshots) {
    if (snapshots.empty()) {
        return kNoSnapshots;
    }
    auto table = obs_table(
        {"SRC_PEER", "SRC_NIC", "DST_PEER", "DST_NIC", "STATE", "BW", "BYTES", "PENDING", "ERRORS"},
        {5, 6, 7, 8});
    for (const auto& s : snapshots) {
        for (const auto& c : s.connections) {
            table.add_row(
                {s.peer_id, c.local_nic, c.peer, c.remote_nic, c.state, "-", "-", "-", "-"});
        }
    }
    if (table.row_count() == 0) {
        return kNoConnections;
    }
    std::string out = table.render();
    out += "\n";
    out += kLinksNote;
    return out;
}

std::string links_json(const std::vector<ObsSnapshot>& snapshots) {
    return tagged_entries(snapshots, "connections", "src_peer");
}

std::string pretty_json(const json& value) {
    std::string out;
    write_pretty(out, value, 0);
    out.push_back('\n');
    return out;
}

std::string render_view(cli::ObsView view,
                        const std::vector<ObsSnapshot>& snapshots,
                        const cli::ObsQueryArgs& args) {
    switch (view) {
        case cli::ObsView::Status:
            return args.json ? status_json(snapshots) : status_text(snapshots, args);
        case cli::ObsView::Peers:
            return args.json ? peers_json(snapshots) : peers_text(snapshots);
        case cli::ObsView::Nics:
            return args.json ? nics_json(snapshots) : nics_text(snapshots);
        case cli::ObsView::Links:
            return args.json ? links_json(snapshots) : links_text(snapshots);
    }
    return {};
}

}  // namespace velkor::obs
