// velbrook-room-viewer: a participant of a loopback room for tests and the demo.
//
//   velbrook-room-viewer -url ws://127.0.0.1:<port> -token <token>
//
// Joins with the token and prints one JSON line per event on standard output, the first
// {"event":"connected",...} (or {"event":"error",...} and status 1). Standard input takes
// commands, one JSON object a line:
//   {"cmd":"send","payload":TEXT,"to":[identities],"topic":T,"reliable":B}
//   {"cmd":"save_frame","path":P}   writes the latest video frame received
//   {"cmd":"leave"}                 leaves and exits 0 (so does the end of input)
#include <cstdio>
#include <iostream>
#include <mutex>

#include "base/fs.h"
#include "base/options.h"
#include "screenshare/room/loopback_room.h"
#include "screenshare/room/testing/json_events.h"

namespace {

namespace room = velbrook::room;

std::mutex out_mu;

void Print(const base::Json& line) {
  std::lock_guard lock(out_mu);
  std::string text = base::WriteJson(line) + "\n";
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("velbrook-room-viewer");
  std::string url, token;
  flags.String(&url, "url", "", "the room's `address`");
  flags.String(&token, "token", "", "the access `token`");
  if (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;

  std::mutex frame_mu;
  std::string frame;
  room::LoopbackRoom::Settings settings;
  settings.onFrame = [&](const room::RemoteParticipant&, const std::string&,
                         const std::string& image) {
    std::lock_guard lock(frame_mu);
    frame = image;
  };
  room::LoopbackRoom r(settings);
  room::JsonDelegate printer(Print);
  r.setDelegate(&printer);
  room::ConnectOptions co;
  co.reconnectAttempts = 0;
  if (base::Error err = r.connect(url, token, co, room::RoomOptions{})) {
    Print({{"event", "error"}, {"message", err.message()}});
    return 1;
  }
  base::Json others = base::Json::array();
  for (const auto& p : r.remoteParticipants()) others.push_back(ParticipantJson(p));
  room::LocalParticipantInfo me = r.localParticipant();
  Print({{"event", "connected"},
         {"identity", me.identity.value_or("")},
         {"kind", me.kind},
         {"participants", others}});

  std::string line;
  while (std::getline(std::cin, line)) {
    auto cmd = base::ParseJson(line);
    if (!cmd.ok() || !cmd->is_object()) {
      Print({{"event", "error"}, {"message", "not a command object"}});
      continue;
    }
    std::string name = cmd->value("cmd", std::string());
    if (name == "leave") break;
    base::Error err;
    if (name == "send") {
      std::optional<std::string> topic;
      if ((*cmd)["topic"].is_string()) topic = (*cmd)["topic"].get<std::string>();
      err = r.publishData(cmd->value("payload", std::string()), cmd->value("reliable", true), topic,
                          cmd->value("to", std::vector<std::string>()));
    } else if (name == "save_frame") {
      std::lock_guard lock(frame_mu);
      err = frame.empty() ? base::Error::New("no frame received")
                          : base::ReplaceFile(cmd->value("path", std::string()), frame, 0644);
    } else {
      err = base::Errorf("unknown command {:?}", name);
    }
    base::Json reply = {{"event", "done"}, {"cmd", name}, {"ok", !err}};
    if (err) reply["error"] = err.message();
    Print(reply);
  }
  r.disconnect();
  return 0;
}
