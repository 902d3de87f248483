#pragma once
// The activation workflow: one TV from its address to a running, current app, every
// step published in its job.
#include <string>
#include <string_view>

#include "adb/adb.hpp"
#include "common/error.hpp"

namespace zs::provisioning {

using namespace std::chrono_literals;

// How long the TV's user has to allow this computer once the key has been offered.
inline constexpr std::chrono::milliseconds kPromptTimeout = 90s;

// Runs one activation to its end on the calling task (information only: connect and
// read the device). Starts with jobReset; every failure ends the job through jobFail.
void activate(const std::string& ip, bool infoOnly);

// What "/api/start" does: when the TV has no running job, resets its job (in the same
// registry step as the busy test) and runs the rest of the activation on a task of its
// own. Answers whether an activation was started; never waits for it.
bool startActivation(const std::string& ip, bool infoOnly);

// LoadKey, then Dial with a prompt callback that shows "prompt" in the job.
Result<adb::ConnPtr> connect(const std::string& ip);

// The job's error text: "REFUSED", "UNAUTHORIZED", or the error's own text.
std::string errCode(const Error& err);

// Starts the app: the leanback launcher, then the plain launcher, then monkey.
void openApp(adb::Conn& conn);

// A launcher line the TV gave back that may be passed to "am start -n": the app's
// package, "/", and a class name of letters, digits, '.', '_' and '$' only. The line
// comes from the TV, so nothing that the shell would read as syntax may pass.
bool plainComponent(std::string_view line);

}  // namespace zs::provisioning
