// The loopback room server: a stand-in for a LiveKit server on 127.0.0.1, for tests and
// the demo, speaking the wire of protocol.h.
//
// A token table grants each token one room, identity, name and kind; the server, never
// the client, decides who a participant is and stamps the sender of every data message it
// forwards. It announces joins, leaves, publications (with the capture settings and
// options the client sent) and unpublications, and forwards data in order to the named
// identities or to everybody but the sender. Control() lets a test remove a participant,
// delete a room, delay or refuse joins, refuse publishes and unpublishes, send
// transcription and encryption events and data from nobody known. Every join, leave,
// publication and refusal is also handed to the record callback as one JSON object.
// Thread-safe: one accept thread, one reader and one writer thread per participant;
// Control and Stop may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace velbrook::room {

struct Grant {
  std::string room;
  std::string identity;
  std::string name;
  std::string kind = "standard";
};

// {"<token>": {"room": "...", "identity": "...", "name": "...", "kind": "..."}, ...};
// "name" and "kind" may be left out ("" and "standard").
base::Result<std::map<std::string, Grant>> ParseTokenTable(std::string_view json);

class LoopbackServer {
 public:
  struct Config {
    std::string address = "127.0.0.1:0";
    std::map<std::string, Grant> tokens;
    // Called on the server's threads, one call at a time.
    std::function<void(const base::Json&)> record;
  };

  static base::Result<std::unique_ptr<LoopbackServer>> Start(Config config);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "127.0.0.1:<port>".
  const std::string& address() const;

  // One control command (see the header comment of server.cc for the forms).
  base::Error Control(const base::Json& command);

  // Closes the listener and every connection and joins the threads. Idempotent.
  void Stop();

  struct State;

 private:
  explicit LoopbackServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velbrook::room
