// The control-socket client of velbrook-sync and zuri: socket resolution, Call (one
// request, one reply, on a fresh connection) and Exec (a streamed remote run with its
// standard-input pump). A Client is a value holding the socket path; each call opens
// and closes its own connection and is made from one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "sync/internal/ctl/records.h"

namespace velbrook::ctl {

inline constexpr base::Duration kDialTimeout = std::chrono::milliseconds(50);
// Added to a caller's time limit for the connection deadline.
inline constexpr base::Duration kDeadlineSlack = std::chrono::seconds(1);
inline constexpr size_t kStdinChunk = 65536;
inline constexpr size_t kReadBuffer = 4096;

// The socket file exists but belongs to another user, who would receive our requests.
extern const base::Error kForeignSocket;  // "socket is owned by another user"

// $VELBROOK_SYNC_SOCKET when set and non-empty, else ~/.velbrook/sync/syncd.sock
// (.velbrook/sync/syncd.sock when the home folder is unknown).
std::string DefaultSocketPath();

// The path named by path + ".path" (trailing line feeds and blanks removed) when that
// file can be read and is not empty after trimming; otherwise path.
std::string ResolveSocket(const std::string& path);

// A line longer than a LineReader's limit.
extern const base::Error kLineTooLong;  // "line too long"

// Whole lines from a connection, each returned without its line feed. A stream that
// ends inside a line gives kEOF (the partial line is dropped). With a limit, a line of
// more than maxLine bytes gives kLineTooLong once that many bytes have arrived, so the
// buffer never holds much more than the limit; without one (0) lines have any length.
class LineReader {
 public:
  explicit LineReader(base::Conn& conn, size_t maxLine = 0) : conn_(conn), max_(maxLine) {}
  base::Result<std::string> ReadLine();

 private:
  base::Conn& conn_;
  const size_t max_;
  std::string buf_;
  size_t scanned_ = 0;
};

// Standard input for Exec. Read returns 0 at the end of input.
class Input {
 public:
  virtual ~Input() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a descriptor it does not own.
std::shared_ptr<Input> FdInput(int fd);

using Sink = std::function<void(std::string_view bytes)>;

class Client {
 public:
  explicit Client(std::string path) : path_(std::move(path)) {}

  // timeout <= 0: no deadline. Errors of the connection and of decoding come back as
  // they are.
  base::Result<Response> Call(const Request& request, base::Duration timeout) const;

  // Runs argv remotely: "data" events go to out (stream 2 to err; write failures are
  // the sinks' own business) until the "exit" event, which is returned whatever its
  // result. stdin may be null. The pump that sends stdin runs on a detached thread that
  // shares ownership of the connection and of stdin: it may still be blocked reading
  // stdin when Exec returns, and ends on its next write.
  base::Result<ExecEvent> Exec(const std::vector<std::string>& argv, const std::string& cwd,
                               std::shared_ptr<Input> stdin, const Sink& out, const Sink& err,
                               base::Duration timeout) const;

  const std::string& path() const { return path_; }

 private:
  base::Result<std::unique_ptr<base::Conn>> Dial() const;

  std::string path_;
};

}  // namespace velbrook::ctl
