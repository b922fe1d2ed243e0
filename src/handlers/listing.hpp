#pragma once

#include <string>

namespace velkor::handlers {

/// A listing answered as it is produced: the text before the elements, the pages of elements
/// (a class with `done()` and `next()`, see store::AgentPages), and the text after them.
template <class Pages>
struct Listing {
    std::string open;
    Pages pages;
    std::string close;
};

}  // namespace velkor::handlers
