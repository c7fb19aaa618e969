// HelperLaunchdProbe: asks the service manager whether the helper's job is held in its
// one broken state (the program could not be spawned and its last exit was the
// configuration error). The probe never fails towards its caller: every failure on the
// way reads as a healthy registration, and nothing is logged. Stateless; safe on any
// thread, and it blocks its caller until the launchctl program exits (no time-out).
#pragma once

#include <string>
#include <string_view>

namespace mesh::HelperLaunchdProbe {

// The job that the helper runs as.
inline constexpr const char* kHelperJob = "system/velbrook.corvane.helper";

// The service manager's launchctl beside the running program ("velbrook-launchctl" in
// the bundle's Contents/MacOS); empty when the running program cannot be found.
std::string DefaultLaunchctl();

// Runs DefaultLaunchctl() with "print" and kHelperJob and judges its output.
bool RegistrationBroken();
// The same with the program at launchctl.
bool ProbeLaunchctl(const std::string& launchctl);
// The judgement alone, over the output text of "print".
bool RegistrationBroken(std::string_view output);

}  // namespace mesh::HelperLaunchdProbe
