/*
 * Asks the socket with a zero-timeout poll, which neither blocks nor reads; a failed poll counts
 * as still connected.
 */
#include "http/hang_up.hpp"

#include <poll.h>

namespace velkor::http {

namespace {

bool hung_up(int socket) {
    pollfd p{socket, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 1) {
        return false;
    }
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

store::HangUp hang_up_check(int socket) {
    return store::HangUp{&hung_up, socket};
}

}  // namespace velkor::http
