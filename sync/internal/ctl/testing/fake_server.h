// A stand-in for the daemon's control server in tests: listens on a real unix socket,
// records every line it reads and answers with a scripted handler. Owned by one test;
// its accept and connection threads are joined by the destructor, which first closes
// the listener and every open connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "sync/internal/ctl/client.h"
#include "sync/internal/ctl/records.h"

namespace velbrook::ctl::testing {

class FakeServer;

// One accepted connection as the handler sees it.
class Session {
 public:
  Session(FakeServer& server, base::Conn& conn) : server_(server), conn_(conn), reader_(conn) {}
  // The next line, recorded in the server's Lines().
  base::Result<std::string> ReadLine();
  void Send(const std::string& line);  // a line feed is added
  base::Conn& conn() { return conn_; }

 private:
  FakeServer& server_;
  base::Conn& conn_;
  LineReader reader_;
};

using Handler = std::function<void(Session&)>;

// Answers every request line of a connection with reply(request).
Handler Replying(std::function<Response(const Request&)> reply);
// Reads lines and never answers.
Handler Silent();

class FakeServer {
 public:
  static base::Result<std::unique_ptr<FakeServer>> Start(std::string path, Handler handler);
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer();

  const std::string& path() const { return path_; }
  std::vector<std::string> Lines() const;
  // The recorded lines decoded as requests (lines that are not requests are skipped).
  std::vector<Request> Requests() const;
  int Connections() const;

 private:
  friend class Session;
  FakeServer(std::string path, std::unique_ptr<base::Listener> ln, Handler handler);
  void AcceptLoop();
  void Record(const std::string& line);

  std::string path_;
  std::unique_ptr<base::Listener> ln_;
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::shared_ptr<base::Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

}  // namespace velbrook::ctl::testing
