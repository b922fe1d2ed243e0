#include "models/json_document.hpp"

#include <utility>

namespace velkor::models {

bool DocumentBuilder::key(string_t& name) {
    if (open_.size() == 1) {
        top_level_key(name);
    }
    // A repeated name lands on the member already there: the last value is kept.
    member_ = &open_.back()->get_ref<json::object_t&>()[name];
    return true;
}

bool DocumentBuilder::parse_error(std::size_t /*position*/,
                                  const std::string& /*token*/,
                                  const nlohmann::detail::exception& e) {
    syntax_error_ = e.what();
    return false;
}

// Where the value goes: the root, the end of the open array, or the open object's member. A
// container stays where it was put while it is open, as nothing else is added to its parent
// until it closes.
json* DocumentBuilder::put(json value) {
    if (open_.empty()) {
        root_ = std::move(value);
        return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
        auto& items = parent.get_ref<json::array_t&>();
        items.push_back(std::move(value));
        return &items.back();
    }
    *member_ = std::move(value);
    return member_;
}

bool DocumentBuilder::open(json::value_t type) {
    if (open_.size() >= max_depth_) {
        too_deep_ = true;
        return false;
    }
    open_.push_back(put(json(type)));
    return true;
}

}  // namespace velkor::models
