#pragma once
// A search of typed ranges, as a job: started by one call, followed by polls, stopped by
// another. One search at a time: a new start replaces the one that runs.
//
// Each address is dialed on the ADB and the info ports at once; a host that accepted on
// either is identified (the info request, as a scan does) on a task of its own while the
// sweep goes on, and listed as soon as it is.
//
// Threading: every call may come from any task. The search's lock guards the current run's
// identity and results and is taken alone; the run's tasks take it only to add results.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.hpp"
#include "discovery/discovery.hpp"

namespace zs::discovery {

// Addresses in flight at once (each with both ports: twice as many sockets) and new
// addresses started per second, chosen by measurement (bench/search-results.md): a silent /22
// ends in about 3.3 s and a silent /16 in under 3 minutes (at least 65,536 / 400 = 164 s). Each
// new address on the computer's own link costs one address lookup, which the system asks up to
// three times when nobody answers: at most about 1,200 small broadcast frames a second (under
// 1 Mbit/s) on a silent network, where the /24 search's sweep sends bursts of about 1,000.
inline constexpr std::size_t kSearchSlots = 320;
inline constexpr double kSearchPace = 400;
// Hosts identified at once.
inline constexpr std::size_t kSearchIdentifyBatch = 32;

struct SearchOptions {
    std::size_t slots = kSearchSlots;
    double pace = kSearchPace;
    std::chrono::milliseconds connectTimeout = kSweepConnectTimeout;
    // The info request of one URL (the tests' script); empty: the real request.
    InfoFetch fetch;
};

// What a poll is told.
struct SearchState {
    std::uint64_t id = 0;  // 0: no search has run
    std::uint64_t swept = 0;
    std::uint64_t total = 0;
    std::vector<Found> found;  // in address order
    bool done = true;
    std::string ranges;  // as typed
};

class Search {
   public:
    // adbPort: the TVs' ADB port (decimal text). onFound: told of every TV as it is
    // identified (the site log), on the identifying task.
    Search(std::string adbPort, std::function<void(const Found&)> onFound, SearchOptions opt = {});
    ~Search();
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    // Starts a search of ranges (text: as typed), ending the one that runs first; answers
    // its id. Every attempt ends by the search's bound: its addresses at the pace, plus
    // slack. onEnd is told once the search has ended (swept, stopped or replaced).
    std::uint64_t start(RangeList ranges, std::string text,
                        std::function<void(const SearchState&)> onEnd = {}) EXCLUDES(mu_);
    SearchState state() const EXCLUDES(mu_);
    // Ends the running search and waits for its tasks; answers whether one was running.
    bool stop() EXCLUDES(mu_);
    // Asks the running search to end without waiting (the program's end).
    void requestStop() EXCLUDES(mu_);
    bool running() const EXCLUDES(mu_);

    // The bound of a search of n addresses at the given pace.
    static std::chrono::milliseconds boundOf(std::uint64_t n, double pace);

   private:
    struct Run;
    void work(Run& run);

    const std::string adbPort_;
    const std::function<void(const Found&)> onFound_;
    const SearchOptions opt_;
    mutable Mutex mu_;
    std::shared_ptr<Run> run_ GUARDED_BY(mu_);
    std::uint64_t nextId_ GUARDED_BY(mu_) = 0;
};

}  // namespace zs::discovery
