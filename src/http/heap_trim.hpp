#pragma once

#include <boost/asio/io_context.hpp>

namespace velkor::http {

/// Hands memory that bursts left free back to the system: after a Redis stall with a thousand
/// bodies waiting, or a storm of listings, the heap would otherwise keep its peak for good.
/// Allocations of 64 KiB and more (bodies, answers, reply batches) are mapped on their own and
/// returned as they are freed; the small ones are trimmed every few seconds on `ex`. A trim of a
/// heap with nothing to give back costs microseconds.
void return_freed_memory(boost::asio::io_context::executor_type ex);

}  // namespace velkor::http
