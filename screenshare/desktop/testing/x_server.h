// An X server of one test alone (Xvfb at 1512×982, 24 bits): it picks a free display
// number and writes it on its standard output, so starting servers in parallel never races.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/process.h"

namespace velbrook::desktop::testing {

class PrivateXServer {
 public:
  // extra: further server options ("-extension", "XTEST" switches XTEST off).
  explicit PrivateXServer(std::vector<std::string> extra = {});
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }
  // Runs an X client (xsetroot, xwininfo) on this display; its standard output, or empty.
  std::string Run(const std::string& program, std::vector<std::string> args) const;

 private:
  std::unique_ptr<base::Process> process_;
  std::string display_;
};

}  // namespace velbrook::desktop::testing
