// The records of the control socket: a client's Request, the daemon's Response, and
// the ExecEvent lines of a streamed remote run, each one JSON object per line. Every
// key but "op", "ok" and "event" is left out when empty. Values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velbrook::ctl {

struct Request {
  std::string Op;
  std::string Root;
  std::string Path;
  std::vector<std::string> Paths;
  std::string Kind;
  int64_t TimeoutMS = 0;
  int64_t ID = 0;
  std::string Choice;
  std::vector<std::string> Argv;
  std::string Cwd;
  std::string Stdin;  // raw bytes; Base64 on the wire
  bool Eof = false;   // key "eof"
  std::string Peer;
  uint32_t Port = 0;
  int64_t LocalPort = 0;
};

struct Response {
  bool OK = false;
  std::string Error;
  std::string Result;
  uint64_t Lag = 0;
  // Raw JSON text of the reply data, embedded as it is; empty when absent.
  std::string Data;
};

struct ExecEvent {
  std::string Event;
  uint32_t Stream = 0;
  std::string Data;  // raw bytes; Base64 on the wire
  std::string Result;
  std::string Message;
  std::string Warning;
  std::string Peer;
  int64_t ExitCode = 0;
  std::string Error;
};

// One line's JSON object, without the line feed. Encode cannot fail, except that a
// Response whose Data is not valid JSON is written with "data" left out.
std::string Encode(const Request& r);
std::string Encode(const Response& r);
std::string Encode(const ExecEvent& e);

// Decoding ignores unknown keys and null values; a value of the wrong type or a line
// that is not a JSON object is an error.
base::Result<Request> DecodeRequest(std::string_view line);
base::Result<Response> DecodeResponse(std::string_view line);
base::Result<ExecEvent> DecodeExecEvent(std::string_view line);

}  // namespace velbrook::ctl
