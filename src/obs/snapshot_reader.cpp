#include "obs/snapshot_reader.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "models/json_document.hpp"

namespace velkor::obs {

namespace {

// The document of a snapshot, refusing also numbers too large for a double, which the views
// could not render faithfully.
class DocumentReader final : public models::DocumentBuilder {
public:
    explicit DocumentReader(json& out) : DocumentBuilder(out, kMaxDocumentDepth) {}

    bool number_float(number_float_t value, const string_t& text) override {
        return std::isfinite(value) && DocumentBuilder::number_float(value, text);
    }
};

// Where the events stand: which kind of container is open.
enum class Role { Other, Top, Summary, Nics, Nic, Connections, Connection };

// What the next value fills: at most one field of each type, or the role it opens as a container.
// A key names its target and first resets it, so that a repeated member counts as its last
// occurrence and a value of another type leaves the default, as in a parsed document.
struct Target {
    std::uint64_t* u64 = nullptr;
    std::int64_t* i64 = nullptr;
    double* number = nullptr;
    std::string* text = nullptr;
    std::optional<std::string>* optional_text = nullptr;
    std::optional<bool>* flag = nullptr;
    Role object_role = Role::Other;
    Role array_role = Role::Other;
};

Target text(std::string& field, const char* fallback) {
    field = fallback;
    return {.text = &field};
}

Target u64(std::uint64_t& field) {
    field = 0;
    return {.u64 = &field};
}

Target number(double& field) {
    field = 0;
    return {.number = &field};
}

Target counter_target(TrafficCounters& c, std::string_view key) {
    if (key == "assign_total") {
        return u64(c.assign_total);
    }
    if (key == "batch_total") {
        return u64(c.batch_total);
    }
    if (key == "completed_bytes_total") {
        return u64(c.completed_bytes_total);
    }
    if (key == "error_total") {
        return u64(c.error_total);
    }
    if (key == "pending_ops") {
        c.pending_ops = 0;
        return {.i64 = &c.pending_ops};
    }
    return {};
}

Target top_target(ObsSnapshot& s, std::string_view key) {
    if (key == "peer_id") {
        return text(s.peer_id, "");
    }
    if (key == "host") {
        return text(s.host, "");
    }
    if (key == "pid") {
        return u64(s.pid);
    }
    if (key == "status") {
        s.status.reset();
        return {.optional_text = &s.status};
    }
    if (key == "reported_at_ms") {
        return u64(s.reported_at_ms);
    }
    if (key == "ewma_bandwidth_bps") {
        return number(s.ewma_bandwidth_bps);
    }
    if (key == "summary") {
        s.summary = {};
        return {.object_role = Role::Summary};
    }
    if (key == "nics") {
        s.nics.clear();
        return {.array_role = Role::Nics};
    }
    if (key == "connections") {
        s.connections.clear();
        return {.array_role = Role::Connections};
    }
    return {};
}

Target nic_target(NicReport& n, std::string_view key) {
    if (key == "nic") {
        return text(n.nic, "?");
    }
    if (key == "ewma_bandwidth_bps") {
        return number(n.ewma_bandwidth_bps);
    }
    if (key == "post_bytes_total") {
        return u64(n.post_bytes_total);
    }
    if (key == "post_failures_total") {
        return u64(n.post_failures_total);
    }
    if (key == "cq_errors_total") {
        return u64(n.cq_errors_total);
    }
    return counter_target(n.counters, key);
}

// A connection's own `state` and `connected`, until its object ends and its state is known.
struct ConnectionFlags {
    std::optional<std::string> state;
    std::optional<bool> connected;
};

Target connection_target(ConnectionReport& c, ConnectionFlags& flags, std::string_view key) {
    if (key == "local_nic") {
        return text(c.local_nic, "?");
    }
    if (key == "peer") {
        return text(c.peer, "?");
    }
    if (key == "remote_nic") {
        return text(c.remote_nic, "?");
    }
    if (key == "state") {
        flags.state.reset();
        return {.optional_text = &flags.state};
    }
    if (key == "connected") {
        flags.connected.reset();
        return {.flag = &flags.connected};
    }
    return {};
}

// Agents report a handful of NICs and connections: one allocation for the usual few rather than
// growing one entry at a time.
template <class T>
void reserve_some(std::vector<T>& entries) {
    if (entries.capacity() == 0) {
        entries.reserve(8);
    }
}

// The snapshot's members read straight from the parser's events, without building the
// document: building it is most of the cost of reading a large fleet.
class Extractor final : public nlohmann::json_sax<json> {
public:
    /// `document`, when given, receives every event too.
    Extractor(ObsSnapshot& out, CanonicalBuilder* document) : s_(out), doc_(document) {}

    bool null() override {
        if (doc_ != nullptr) {
            doc_->null();
        }
        return skip();
    }
    bool boolean(bool value) override {
        if (doc_ != nullptr) {
            doc_->boolean(value);
        }
        if (auto t = take(); t.flag != nullptr) {
            *t.flag = value;
        }
        return true;
    }
    bool number_integer(number_integer_t value) override {
        if (doc_ != nullptr) {
            doc_->integer(value);
        }
        auto t = take();
        set(t.i64, value);
        set(t.number, static_cast<double>(value));
        return true;
    }
    bool number_unsigned(number_unsigned_t value) override {
        if (doc_ != nullptr) {
            doc_->unsigned_integer(value);
        }
        auto t = take();
        set(t.u64, value);
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            set(t.i64, static_cast<std::int64_t>(value));
        }
        set(t.number, static_cast<double>(value));
        return true;
    }
    bool number_float(number_float_t value, const string_t&) override {
        if (!std::isfinite(value)) {
            return false;
        }
        if (doc_ != nullptr) {
            doc_->floating(value);
        }
        set(take().number, value);
        return true;
    }
    // The parser allows its string to be moved from.
    bool string(string_t& value) override {
        if (doc_ != nullptr) {
            doc_->string(value);
        }
        auto t = take();
        if (t.text != nullptr) {
            *t.text = std::move(value);
        } else if (t.optional_text != nullptr) {
            *t.optional_text = std::move(value);
        }
        return true;
    }
    bool binary(binary_t&) override { return skip(); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override;
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool skip() {
        take();
        return true;
    }
    template <class T, class V>
    static void set(T* field, V value) {
        if (field != nullptr) {
            *field = value;
        }
    }
    Target take();
    bool open(bool object);
    bool close();

    ObsSnapshot& s_;
    CanonicalBuilder* doc_;
    std::vector<Role> roles_;
    Target target_;
    ConnectionFlags flags_;
};

// The target of the value now being read; an element of `nics` or `connections` is an entry of
// its own, whatever its type.
Target Extractor::take() {
    Target t = std::exchange(target_, {});
    if (roles_.empty()) {
        return t;
    }
    if (roles_.back() == Role::Nics) {
        reserve_some(s_.nics);
        s_.nics.emplace_back();
        return {.object_role = Role::Nic};
    }
    if (roles_.back() == Role::Connections) {
        reserve_some(s_.connections);
        s_.connections.emplace_back();
        flags_ = {};
        return {.object_role = Role::Connection};
    }
    return t;
}

bool Extractor::open(bool object) {
    if (roles_.size() >= kMaxDocumentDepth) {
        return false;
    }
    if (doc_ != nullptr) {
        if (object) {
            doc_->open_object();
        } else {
            doc_->open_array();
        }
    }
    Target t = take();
    if (roles_.empty()) {
        roles_.push_back(object ? Role::Top : Role::Other);
    } else {
        roles_.push_back(object ? t.object_role : t.array_role);
    }
    return true;
}

bool Extractor::close() {
    if (doc_ != nullptr) {
        doc_->close();
    }
    if (roles_.back() == Role::Connection) {
        auto& c = s_.connections.back();
        if (flags_.state) {
            c.state = std::move(*flags_.state);
        } else if (flags_.connected) {
            c.state = *flags_.connected ? "connected" : "disconnected";
        }
    }
    roles_.pop_back();
    return true;
}

bool Extractor::key(string_t& name) {
    if (doc_ != nullptr) {
        doc_->key(name);
    }
    switch (roles_.back()) {
        case Role::Top:
            target_ = top_target(s_, name);
            break;
        case Role::Summary:
            target_ = counter_target(s_.summary, name);
            break;
        case Role::Nic:
            target_ = nic_target(s_.nics.back(), name);
            break;
        case Role::Connection:
            target_ = connection_target(s_.connections.back(), flags_, name);
            break;
        case Role::Other:
        case Role::Nics:
        case Role::Connections:
            target_ = {};
            break;
    }
    return true;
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

bool read_snapshot_members(std::string_view text, ObsSnapshot& out, std::string* canonical) {
    if (canonical == nullptr) {
        Extractor extractor(out, nullptr);
        return json::sax_parse(text.begin(), text.end(), &extractor);
    }
    // One builder per thread, kept between documents: its buffers grow to the largest
    // document once instead of being allocated for every one.
    thread_local CanonicalBuilder document;
    document.clear();
    Extractor extractor(out, &document);
    if (!json::sax_parse(text.begin(), text.end(), &extractor)) {
        return false;
    }
    *canonical = document.text();
    return true;
}

}  // namespace velkor::obs
