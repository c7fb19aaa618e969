// voicetest: an echo on port 19000 (TCP and UDP) and a client that sends numbered,
// time-stamped frames at a fixed rate and reports loss, jitter and round-trip times, over
// the mesh or, with --direct, over plain sockets.
//
// runVoiceTest runs on the main thread; runVoiceLoad runs its sender on the calling thread
// and its receiver on one thread it joins; the echo servers run one thread per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/net.h"
#include "base/result.h"
#include "tunneld/meshnode/meshnode.h"
#include "tunneld/meshnode/udp.h"

namespace velbrook::tunneld {

inline constexpr uint16_t kVoicePort = 19000;
inline constexpr size_t kVoiceHeader = 16;
inline constexpr size_t kVoiceDatagram = 2048;

base::Error runVoiceTest(const std::vector<std::string>& args);
base::Error voiceTestServe(const std::vector<std::string>& args);
base::Error voiceTestClient(const std::vector<std::string>& args);

// One connection of a voice run: a stream, where Read returns some bytes, or datagrams,
// where Read returns one datagram. Reads and writes may run on two threads.
class voiceConn {
 public:
  virtual ~voiceConn() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Error Write(std::string_view data) = 0;
  virtual void SetReadDeadline(base::Deadline d) = 0;
  virtual void Close() = 0;
};
std::unique_ptr<voiceConn> streamVoiceConn(std::shared_ptr<base::Conn> conn);
std::unique_ptr<voiceConn> datagramVoiceConn(std::shared_ptr<meshnode::DatagramConn> conn);

// Echoes every connection accepted from accept until it fails, then closes the open
// connections and joins their threads.
void echoAccept(meshnode::Listener& listener);
void echoAccept(base::Listener& listener);
void echoAccept(meshnode::FlowListener& listener);
// Sends each datagram (up to 2048 bytes) back to its sender until a read fails.
void echoPacket(meshnode::UdpSocket& socket);

// Frame bytes: big-endian sequence and Unix-ns send time, then zeros to size.
void putVoiceHeader(char* frame, uint64_t seq, int64_t unix_ns);
struct voiceHeader {
  uint64_t seq;
  int64_t unix_ns;
};
voiceHeader readVoiceHeader(const char* frame);

// The report of one run from its counts and its round-trip samples in arrival order.
nlohmann::json voiceReport(uint64_t sent, uint64_t received,
                           const std::vector<std::chrono::nanoseconds>& rtts, int64_t rate,
                           int64_t size, uint64_t warmup_frames);

// Sends frames for duration at rate over conn and measures the echoes; "tcp" reads size
// bytes per frame, any other transport one datagram per frame. rate >= 1, size >= 16.
nlohmann::json runVoiceLoad(voiceConn& conn, std::string_view transport,
                            std::chrono::nanoseconds duration, std::chrono::nanoseconds warmup,
                            int64_t rate, int64_t size);

// The node's diagnostic line when it holds the hosted login address: trimmed; else none.
std::optional<std::string> loginURLLine(std::string_view line);
// The node log of voicetest: login lines on standard error, everything else dropped.
void loginURLLogf(std::string_view line);

// "host:port", the host in square brackets when it holds ":".
std::string joinTarget(std::string_view host, std::string_view port);

}  // namespace velbrook::tunneld
