// The compiled parts of Asio's SSL support, built once for the whole program.
#include <boost/asio/ssl/impl/src.hpp>
