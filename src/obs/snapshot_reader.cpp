#include "obs/snapshot_reader.hpp"

#include <cmath>
#include <limits>
#include <variant>

namespace velkor::obs {

namespace {

// nlohmann's own document builder (the one `json::parse` uses), refusing what the views could
// not render faithfully: nesting beyond the limit and numbers too large for a double.
class DocumentReader : public nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;

public:
    explicit DocumentReader(json& out) : Base(out, false) {}

    bool number_float(double value, const std::string& text) {
        return std::isfinite(value) && Base::number_float(value, text);
    }
    bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }

private:
    bool enter() { return ++depth_ <= kMaxDocumentDepth; }

    std::size_t depth_ = 0;
};

// What a JSON value fills, given where it stands in the document.
enum class Slot {
    None,
    // Top-level members.
    PeerId,
    Host,
    Pid,
    Status,
    ReportedAt,
    Bandwidth,
    Summary,
    Nics,
    Connections,
    // Counters of `summary` and of a NIC.
    Assign,
    Batch,
    CompletedBytes,
    Pending,
    Errors,
    // NIC members.
    Nic,
    NicBandwidth,
    PostBytes,
    PostFailures,
    CqErrors,
    // Connection members.
    LocalNic,
    Peer,
    RemoteNic,
    State,
    Connected,
    // An element of `nics` or `connections`.
    NicEntry,
    ConnectionEntry,
};

enum class Role { Other, Top, Summary, Nics, Nic, Connections, Connection };

Slot counter_slot(std::string_view key) {
    if (key == "assign_total") {
        return Slot::Assign;
    }
    if (key == "batch_total") {
        return Slot::Batch;
    }
    if (key == "completed_bytes_total") {
        return Slot::CompletedBytes;
    }
    if (key == "pending_ops") {
        return Slot::Pending;
    }
    if (key == "error_total") {
        return Slot::Errors;
    }
    return Slot::None;
}

Slot top_slot(std::string_view key) {
    static constexpr std::pair<std::string_view, Slot> kSlots[] = {
        {"peer_id", Slot::PeerId},
        {"host", Slot::Host},
        {"pid", Slot::Pid},
        {"status", Slot::Status},
        {"reported_at_ms", Slot::ReportedAt},
        {"ewma_bandwidth_bps", Slot::Bandwidth},
        {"summary", Slot::Summary},
        {"nics", Slot::Nics},
        {"connections", Slot::Connections},
    };
    for (const auto& [name, slot] : kSlots) {
        if (key == name) {
            return slot;
        }
    }
    return Slot::None;
}

Slot nic_slot(std::string_view key) {
    static constexpr std::pair<std::string_view, Slot> kSlots[] = {
        {"nic", Slot::Nic},
        {"ewma_bandwidth_bps", Slot::NicBandwidth},
        {"post_bytes_total", Slot::PostBytes},
        {"post_failures_total", Slot::PostFailures},
        {"cq_errors_total", Slot::CqErrors},
    };
    for (const auto& [name, slot] : kSlots) {
        if (key == name) {
            return slot;
        }
    }
    return counter_slot(key);
}

Slot connection_slot(std::string_view key) {
    static constexpr std::pair<std::string_view, Slot> kSlots[] = {
        {"local_nic", Slot::LocalNic},
        {"peer", Slot::Peer},
        {"remote_nic", Slot::RemoteNic},
        {"state", Slot::State},
        {"connected", Slot::Connected},
    };
    for (const auto& [name, slot] : kSlots) {
        if (key == name) {
            return slot;
        }
    }
    return Slot::None;
}

// A connection's own members, until its object ends and its state can be worked out.
struct PendingConnection {
    std::optional<std::string> state;
    std::optional<bool> connected;
};

// The snapshot's members read straight from the parser's events, without building the
// document: building it is most of the cost of reading a large fleet. A repeated member counts
// as its last occurrence, as in a parsed document: each key first resets what it names.
class Extractor final : public nlohmann::json_sax<json> {
public:
    explicit Extractor(ObsSnapshot& out) : s_(out) {}

    bool null() override { return scalar(); }
    bool boolean(bool value) override {
        if (auto slot = take(); slot == Slot::Connected) {
            connection_.connected = value;
        }
        return true;
    }
    bool number_integer(number_integer_t value) override {
        auto slot = take();
        set_integer(slot, value);
        set_double(slot, static_cast<double>(value));
        return true;
    }
    bool number_unsigned(number_unsigned_t value) override {
        auto slot = take();
        set_unsigned(slot, value);
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            set_integer(slot, static_cast<std::int64_t>(value));
        }
        set_double(slot, static_cast<double>(value));
        return true;
    }
    bool number_float(number_float_t value, const string_t&) override {
        if (!std::isfinite(value)) {
            return false;
        }
        set_double(take(), value);
        return true;
    }
    bool string(string_t& value) override {
        set_string(take(), value);
        return true;
    }
    bool binary(binary_t&) override { return scalar(); }

    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override;
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool scalar() {
        take();
        return true;
    }
    // The slot of the value now being read; an array element also adds its entry.
    Slot take();
    bool open(bool object);
    bool close();
    void set_unsigned(Slot slot, std::uint64_t value);
    void set_integer(Slot slot, std::int64_t value);
    void set_double(Slot slot, double value);
    void set_string(Slot slot, std::string& value);
    TrafficCounters* counters();

    ObsSnapshot& s_;
    std::vector<Role> roles_;
    Slot slot_ = Slot::None;
    PendingConnection connection_;
};

Slot Extractor::take() {
    Slot slot = slot_;
    slot_ = Slot::None;
    if (roles_.empty()) {
        return slot;
    }
    if (roles_.back() == Role::Nics) {
        s_.nics.emplace_back();
        return Slot::NicEntry;
    }
    if (roles_.back() == Role::Connections) {
        s_.connections.emplace_back();
        connection_ = {};
        return Slot::ConnectionEntry;
    }
    return slot;
}

bool Extractor::open(bool object) {
    if (roles_.size() >= kMaxDocumentDepth) {
        return false;
    }
    Slot slot = take();
    Role role = Role::Other;
    if (roles_.empty()) {
        role = object ? Role::Top : Role::Other;
    } else if (object) {
        role = slot == Slot::Summary           ? Role::Summary
               : slot == Slot::NicEntry        ? Role::Nic
               : slot == Slot::ConnectionEntry ? Role::Connection
                                               : Role::Other;
    } else {
        role = slot == Slot::Nics          ? Role::Nics
               : slot == Slot::Connections ? Role::Connections
                                           : Role::Other;
    }
    roles_.push_back(role);
    return true;
}

bool Extractor::close() {
    if (roles_.back() == Role::Connection) {
        auto& c = s_.connections.back();
        if (connection_.state) {
            c.state = std::move(*connection_.state);
        } else if (connection_.connected) {
            c.state = *connection_.connected ? "connected" : "disconnected";
        } else {
            c.state = "unknown";
        }
    }
    roles_.pop_back();
    return true;
}

bool Extractor::key(string_t& name) {
    switch (roles_.back()) {
        case Role::Top:
            slot_ = top_slot(name);
            break;
        case Role::Summary:
            slot_ = counter_slot(name);
            break;
        case Role::Nic:
            slot_ = nic_slot(name);
            break;
        case Role::Connection:
            slot_ = connection_slot(name);
            break;
        default:
            slot_ = Slot::None;
            return true;
    }
    // Whatever the member held before is forgotten: a value of another type reads as default.
    set_unsigned(slot_, 0);
    set_integer(slot_, 0);
    set_double(slot_, 0);
    switch (slot_) {
        case Slot::PeerId:
            s_.peer_id.clear();
            break;
        case Slot::Host:
            s_.host.clear();
            break;
        case Slot::Status:
            s_.status.reset();
            break;
        case Slot::Summary:
            s_.summary = {};
            break;
        case Slot::Nics:
            s_.nics.clear();
            break;
        case Slot::Connections:
            s_.connections.clear();
            break;
        case Slot::Nic:
            s_.nics.back().nic = "?";
            break;
        case Slot::LocalNic:
            s_.connections.back().local_nic = "?";
            break;
        case Slot::Peer:
            s_.connections.back().peer = "?";
            break;
        case Slot::RemoteNic:
            s_.connections.back().remote_nic = "?";
            break;
        case Slot::State:
            connection_.state.reset();
            break;
        case Slot::Connected:
            connection_.connected.reset();
            break;
        default:
            break;
    }
    return true;
}

TrafficCounters* Extractor::counters() {
    if (roles_.empty()) {
        return nullptr;
    }
    if (roles_.back() == Role::Summary) {
        return &s_.summary;
    }
    if (roles_.back() == Role::Nic) {
        return &s_.nics.back().counters;
    }
    return nullptr;
}

void Extractor::set_unsigned(Slot slot, std::uint64_t value) {
    TrafficCounters* c = counters();
    switch (slot) {
        case Slot::Pid:
            s_.pid = value;
            break;
        case Slot::ReportedAt:
            s_.reported_at_ms = value;
            break;
        case Slot::Assign:
            c->assign_total = value;
            break;
        case Slot::Batch:
            c->batch_total = value;
            break;
        case Slot::CompletedBytes:
            c->completed_bytes_total = value;
            break;
        case Slot::Errors:
            c->error_total = value;
            break;
        case Slot::PostBytes:
            s_.nics.back().post_bytes_total = value;
            break;
        case Slot::PostFailures:
            s_.nics.back().post_failures_total = value;
            break;
        case Slot::CqErrors:
            s_.nics.back().cq_errors_total = value;
            break;
        default:
            break;
    }
}

void Extractor::set_integer(Slot slot, std::int64_t value) {
    if (slot == Slot::Pending) {
        counters()->pending_ops = value;
    }
}

void Extractor::set_double(Slot slot, double value) {
    if (slot == Slot::Bandwidth) {
        s_.ewma_bandwidth_bps = value;
    } else if (slot == Slot::NicBandwidth) {
        s_.nics.back().ewma_bandwidth_bps = value;
    }
}

void Extractor::set_string(Slot slot, std::string& value) {
    switch (slot) {
        case Slot::PeerId:
            s_.peer_id = std::move(value);
            break;
        case Slot::Host:
            s_.host = std::move(value);
            break;
        case Slot::Status:
            s_.status = std::move(value);
            break;
        case Slot::Nic:
            s_.nics.back().nic = std::move(value);
            break;
        case Slot::LocalNic:
            s_.connections.back().local_nic = std::move(value);
            break;
        case Slot::Peer:
            s_.connections.back().peer = std::move(value);
            break;
        case Slot::RemoteNic:
            s_.connections.back().remote_nic = std::move(value);
            break;
        case Slot::State:
            connection_.state = std::move(value);
            break;
        default:
            break;
    }
}

}  // namespace

std::optional<json> parse_document(std::string_view text) {
    json doc;
    DocumentReader reader(doc);
    if (!json::sax_parse(text.begin(), text.end(), &reader)) {
        return std::nullopt;
    }
    return doc;
}

bool read_snapshot_members(std::string_view text, ObsSnapshot& out) {
    Extractor extractor(out);
    return json::sax_parse(text.begin(), text.end(), &extractor);
}

}  // namespace velkor::obs
