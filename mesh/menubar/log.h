// Log: the menu-bar app's own log file, app.log in the folder VelbrookCorvane of the
// user's Application Support folder. Lines read "[YYYY-MM-DD HH:MM:SS +0000] message".
// Owned by the main thread, which writes every line; Write never fails towards the caller.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mesh::menubar {

class Log {
 public:
  explicit Log(std::string app_support) : folder_(std::move(app_support) + "/VelbrookCorvane") {}

  // The log file; its folder is made, with missing parents, on the first call.
  const std::string& url();
  // Appends one line. Failures are ignored: the app runs on without its log.
  void Write(std::string_view message);

  static std::string Line(std::chrono::system_clock::time_point at, std::string_view message);

 private:
  std::string folder_;
  std::string file_;
};

}  // namespace mesh::menubar
