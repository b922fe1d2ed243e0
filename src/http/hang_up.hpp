#pragma once

#include "store/redis_repo.hpp"

namespace velkor::http {

/// The check that tells an operation whether the client of the connection `socket` (its native
/// handle) has hung up. A client that has closed its side, or whose connection was reset, has
/// gone: an HTTP client that still waits for its answer keeps its side open. The check only polls
/// the socket, so it may run on another thread while the connection waits for the answer.
store::HangUp hang_up_check(int socket);

}  // namespace velkor::http
