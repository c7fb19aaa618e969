// The helper's locations under one temporary folder, for component tests and benchmarks.
#pragma once

#include <string>

#include "mesh/helper/daemon_service.h"

namespace mesh::helper::testing {

inline Paths PathsUnder(const std::string& root) {
  Paths p;
  p.run_dir = root + "/run";
  p.socket = p.run_dir + "/tailscaled.sock";
  p.state_root = root + "/lib";
  p.state_file = p.state_root + "/tailscaled.state";
  p.state_dir = p.state_root + "/state";
  p.log_dir = root + "/log";
  p.log_file = p.log_dir + "/helper.log";
  p.resources = root + "/Resources";
  return p;
}

}  // namespace mesh::helper::testing
