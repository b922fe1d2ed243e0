/*
 * Rethrows the stored exception to learn its type, as an exception_ptr cannot be inspected
 * directly.
 */
#include "util/exception.hpp"

namespace velkor::util {

std::string describe_exception(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace velkor::util
