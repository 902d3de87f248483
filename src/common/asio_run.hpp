#pragma once
// The one way this program waits for Asio work: run a context that owns only the
// operations just started, until they finish, a deadline passes or a stop is requested;
// on expiry or stop, cancel them and drain the context so no handler outlives the call.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <stop_token>

namespace zs {

enum class RunEnd {
    Finished,  // the context ran out of work: every operation completed
    Expired,   // the deadline passed first; the operations were cancelled
    Stopped,   // a stop was requested first; the operations were cancelled
};

// Runs ioc (which must hold nothing but the caller's operations) until it runs out of
// work, deadline passes or stop is requested. In the latter two cases cancel() is
// called on this thread and the context is run until every handler has run (each sees
// operation_aborted unless it completed in between). Only ioc.stop() crosses threads.
template <class Cancel>
RunEnd runUntil(boost::asio::io_context& ioc, std::chrono::steady_clock::time_point deadline,
                const std::stop_token& stop, Cancel&& cancel) {
    ioc.restart();
    {
        std::stop_callback wake(stop, [&ioc] { ioc.stop(); });
        ioc.run_until(deadline);
    }
    const bool stopped = stop.stop_requested();
    if (ioc.stopped() && !stopped) return RunEnd::Finished;
    cancel();
    ioc.restart();
    ioc.run();
    return stopped ? RunEnd::Stopped : RunEnd::Expired;
}

}  // namespace zs
