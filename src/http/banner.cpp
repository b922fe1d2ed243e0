#include "http/banner.hpp"

namespace velkor::http {

net::awaitable<Response> banner(store::RedisRepo /*repo*/, Request /*request*/) {
    co_return text_response(200, "Velkor Server Running");
}

}  // namespace velkor::http
