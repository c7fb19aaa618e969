// Job descriptions: the launchd-style property lists that a bundle carries in
// Contents/Library/LaunchDaemons, found from the caller's executable, and the rules a
// description must meet before the daemon runs its program as root. Plain functions;
// safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "mesh/servicemgr/protocol.h"

namespace mesh::servicemgr {

struct Description {
  std::string bundle;  // the bundle folder, resolved
  std::string path;    // <bundle>/Contents/Library/LaunchDaemons/<plist name>
  std::string label;
  std::string program;                     // <bundle>/<BundleProgram>, lexically cleaned
  std::vector<std::string> mach_services;  // in name order
};

// The bundle of an executable at <bundle>/Contents/MacOS/<program>; an error for any
// other place.
base::Result<std::string> BundleOfExecutable(const std::string& exe);

// A label or service name usable in a socket or file name: letters, digits, ".", "-"
// and "_", not starting with ".".
bool ValidName(const std::string& name);

// Reads the description plist_name of bundle. Errors: kJobPlistNotFound when the name is
// not a plain file name or there is no such file, kInvalidPlist when it does not parse
// or lacks Label, BundleProgram or MachServices.
struct DescriptionResult {
  std::optional<Description> description;
  ServiceError error;
};
DescriptionResult ReadDescription(const std::string& bundle, const std::string& plist_name);

// The bundle, the description and the program are owned by root and not writable by
// group or others, through every folder above them (sticky folders aside), and the
// program lies inside the bundle once symbolic links are resolved.
std::optional<ServiceError> CheckRegistrable(const Description& d);

}  // namespace mesh::servicemgr
