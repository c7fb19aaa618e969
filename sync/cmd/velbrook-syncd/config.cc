#include "sync/cmd/velbrook-syncd/config.h"

#include <toml++/toml.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/error.h"
#include "base/timer.h"
#include "sync/internal/engine/paths.h"

namespace velbrook::syncd {
namespace {

using base::Error;

const char* TypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "nothing";
  }
}

// Reads typed values out of a parsed document; the first mismatch becomes err.
class Reader {
 public:
  explicit Reader(std::string_view source) : source_(source) {}

  const Error& err() const { return err_; }

  void String(const toml::table& t, std::string_view key, std::string_view name, std::string& out) {
    if (const toml::node* n = Find(t, key)) {
      if (auto v = n->as_string()) {
        out = v->get();
      } else {
        Mismatch(*n, name, "string");
      }
    }
  }

  void Int(const toml::table& t, std::string_view key, std::string_view name, int64_t& out) {
    if (const toml::node* n = Find(t, key)) {
      if (auto v = n->as_integer()) {
        out = v->get();
      } else {
        Mismatch(*n, name, "integer");
      }
    }
  }

  void Bool(const toml::table& t, std::string_view key, std::string_view name, bool& out) {
    std::optional<bool> v;
    OptBool(t, key, name, v);
    if (v) out = *v;
  }

  void OptBool(const toml::table& t, std::string_view key, std::string_view name,
               std::optional<bool>& out) {
    if (const toml::node* n = Find(t, key)) {
      if (auto v = n->as_boolean()) {
        out = v->get();
      } else {
        Mismatch(*n, name, "boolean");
      }
    }
  }

  // An absent key leaves out as it is; a present one, even empty, sets it.
  void Strings(const toml::table& t, std::string_view key, std::string_view name,
               std::optional<std::vector<std::string>>& out) {
    const toml::array* arr = Array(t, key, name);
    if (!arr) return;
    std::vector<std::string> list;
    for (size_t i = 0; i < arr->size(); ++i) {
      const toml::node& n = *arr->get(i);
      if (auto v = n.as_string()) {
        list.push_back(v->get());
      } else {
        Mismatch(n, fmt::format("{}[{}]", name, i), "string");
        return;
      }
    }
    out = std::move(list);
  }

  void Strings(const toml::table& t, std::string_view key, std::string_view name,
               std::vector<std::string>& out) {
    std::optional<std::vector<std::string>> v;
    Strings(t, key, name, v);
    if (v) out = std::move(*v);
  }

  void Ports(const toml::table& t, std::string_view key, std::string_view name,
             std::optional<std::vector<uint32_t>>& out) {
    const toml::array* arr = Array(t, key, name);
    if (!arr) return;
    std::vector<uint32_t> list;
    for (size_t i = 0; i < arr->size(); ++i) {
      const toml::node& n = *arr->get(i);
      auto v = n.as_integer();
      if (!v) {
        Mismatch(n, fmt::format("{}[{}]", name, i), "integer");
        return;
      }
      int64_t x = v->get();
      if (x < 0 || x > std::numeric_limits<uint32_t>::max()) {
        Fail(n, fmt::format("{}[{}]: {} out of range for an unsigned 32-bit integer", name, i, x));
        return;
      }
      list.push_back(static_cast<uint32_t>(x));
    }
    out = std::move(list);
  }

  const toml::table* Table(const toml::table& t, std::string_view key, std::string_view name) {
    const toml::node* n = Find(t, key);
    if (!n) return nullptr;
    if (auto v = n->as_table()) return v;
    Mismatch(*n, name, "table");
    return nullptr;
  }

  const toml::array* Array(const toml::table& t, std::string_view key, std::string_view name) {
    const toml::node* n = Find(t, key);
    if (!n) return nullptr;
    if (auto v = n->as_array()) return v;
    Mismatch(*n, name, "array");
    return nullptr;
  }

  void Mismatch(const toml::node& n, std::string_view name, std::string_view want) {
    Fail(n, fmt::format("{}: expected {}, got {}", name, want, TypeName(n.type())));
  }

 private:
  const toml::node* Find(const toml::table& t, std::string_view key) {
    if (err_) return nullptr;  // report only the first problem
    return t.get(key);
  }

  void Fail(const toml::node& n, std::string message) {
    if (err_) return;
    err_ = base::Errorf("{}: line {}: {}", source_, n.source().begin.line, message);
  }

  std::string source_;
  Error err_;
};

void DecodeRoot(Reader& r, const toml::table& t, std::string_view name, FileRoot& root) {
  r.String(t, "id", fmt::format("{}.id", name), root.id);
  r.String(t, "path", fmt::format("{}.path", name), root.path);
  r.Strings(t, "pins", fmt::format("{}.pins", name), root.pins);
  r.Strings(t, "ignore", fmt::format("{}.ignore", name), root.ignore);
}

engine::Duration Minutes(int64_t n) {
  return std::chrono::nanoseconds(base::SaturatingMul(n, int64_t{60} * 1000 * 1000 * 1000));
}

}  // namespace

base::Result<FileConfig> DecodeConfig(std::string_view text, std::string_view source) {
  toml::table doc;
  try {
    doc = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return base::Errorf("{}: line {}: {}", source, e.source().begin.line, e.description());
  }

  FileConfig fc;
  Reader r(source);
  r.String(doc, "device_id", "device_id", fc.device_id);
  r.String(doc, "sync_group", "sync_group", fc.sync_group);
  r.String(doc, "role", "role", fc.role);
  r.String(doc, "pair_secret", "pair_secret", fc.pair_secret);
  r.String(doc, "state_dir", "state_dir", fc.state_dir);
  r.String(doc, "listen_hot", "listen_hot", fc.listen_hot);
  r.String(doc, "listen_bulk", "listen_bulk", fc.listen_bulk);
  r.String(doc, "peer_hot", "peer_hot", fc.peer_hot);
  r.String(doc, "peer_bulk", "peer_bulk", fc.peer_bulk);
  r.String(doc, "socket", "socket", fc.socket);
  r.Int(doc, "debounce_ms", "debounce_ms", fc.debounce_ms);
  r.String(doc, "log_level", "log_level", fc.log_level);
  if (const toml::array* roots = r.Array(doc, "roots", "roots")) {
    for (size_t i = 0; i < roots->size() && !r.err(); ++i) {
      std::string name = fmt::format("roots[{}]", i);
      const toml::node& n = *roots->get(i);
      if (auto t = n.as_table()) {
        DecodeRoot(r, *t, name, fc.roots.emplace_back());
      } else {
        r.Mismatch(n, name, "table");
      }
    }
  }
  if (const toml::table* p = r.Table(doc, "placement", "placement")) {
    r.Int(*p, "lazy_mb", "placement.lazy_mb", fc.placement.lazy_mb);
    r.Int(*p, "pinned_mb", "placement.pinned_mb", fc.placement.pinned_mb);
    r.Int(*p, "low_water_mb", "placement.low_water_mb", fc.placement.low_water_mb);
    r.Int(*p, "evict_days", "placement.evict_days", fc.placement.evict_days);
    r.String(*p, "anchor", "placement.anchor", fc.placement.anchor);
    r.Int(*p, "pin_grace_minutes", "placement.pin_grace_minutes", fc.placement.pin_grace_minutes);
  }
  r.Bool(doc, "trace", "trace", fc.trace);
  r.Int(doc, "memory_limit_mb", "memory_limit_mb", fc.memory_limit_mb);
  if (const toml::table* j = r.Table(doc, "judgment", "judgment")) {
    r.Bool(*j, "enabled", "judgment.enabled", fc.judgment.enabled);
    r.String(*j, "endpoint", "judgment.endpoint", fc.judgment.endpoint);
    r.Strings(*j, "token_command", "judgment.token_command", fc.judgment.token_command);
    r.String(*j, "device_id", "judgment.device_id", fc.judgment.device_id);
  }
  r.Strings(doc, "exec_allow", "exec_allow", fc.exec_allow);
  r.String(doc, "git_apply", "git_apply", fc.git_apply);
  r.Ports(doc, "forward_allow", "forward_allow", fc.forward_allow);
  r.OptBool(doc, "has_display", "has_display", fc.has_display);
  if (r.err()) return r.err();
  return fc;
}

base::Result<FileConfig> ReadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::ErrnoError(fmt::format("open {}", path), errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::ErrnoError(fmt::format("read {}", path), errno);
  return DecodeConfig(text.str(), path);
}

std::string ConfigPath(std::string_view flag, std::string_view env, std::string_view home) {
  if (!flag.empty()) return std::string(flag);
  if (!env.empty()) return std::string(env);
  return engine::JoinPath(home, ".velbrook/sync/config.toml");
}

void FillPaths(FileConfig& fc, std::string_view home) {
  if (fc.state_dir.empty()) fc.state_dir = engine::JoinPath(home, ".velbrook/sync");
  if (fc.socket.empty()) fc.socket = engine::JoinPath(fc.state_dir, "syncd.sock");
}

std::optional<JudgeSettings> JudgeSettingsFor(const FileConfig& fc, std::string_view default_host) {
  if (!fc.judgment.enabled) return std::nullopt;
  JudgeSettings s;
  s.Endpoint = fc.judgment.endpoint;
  if (s.Endpoint.empty() && !default_host.empty()) {
    std::string host(default_host);
    while (!host.empty() && host.back() == '/') host.pop_back();
    s.Endpoint = host + "/api/velbrook/llm/judgment/v1/evaluate/";
  }
  s.TokenCommand = fc.judgment.token_command;
  if (s.TokenCommand.empty()) s.TokenCommand = {"velbrook-zevov", "auth", "access-token", "--json"};
  s.DeviceID = fc.judgment.device_id.empty() ? fc.device_id : fc.judgment.device_id;
  s.CacheDir = engine::JoinPath(fc.state_dir, "judge-cache");
  return s;
}

std::string ExpandHome(std::string_view path, std::string_view home) {
  if (path.starts_with("~/")) return engine::JoinPath(home, path.substr(2));
  return std::string(path);
}

engine::Config BuildConfig(const FileConfig& fc, std::string_view home, bool allow_path_mismatch) {
  constexpr int64_t kMiB = 1048576;
  engine::Config c;
  c.DeviceID = fc.device_id;
  c.SyncGroup = fc.sync_group;
  c.Role = fc.role;
  c.PairSecret = fc.pair_secret;
  c.StateDir = fc.state_dir;
  for (const FileRoot& r : fc.roots) {
    c.Roots.push_back({r.id, ExpandHome(r.path, home), r.pins, r.ignore});
  }
  c.ListenHot = fc.listen_hot;
  c.ListenBulk = fc.listen_bulk;
  c.PeerHot = fc.peer_hot;
  c.PeerBulk = fc.peer_bulk;
  c.Debounce = base::Milliseconds(fc.debounce_ms);
  c.ExecAllow = fc.exec_allow;
  c.GitObserveOnly = fc.git_apply != "apply";
  c.ForwardAllow = fc.forward_allow;
  c.HasDisplay = fc.has_display;
  c.Placement.LazyThreshold = base::SaturatingMul(fc.placement.lazy_mb, kMiB);
  c.Placement.PinnedThreshold = base::SaturatingMul(fc.placement.pinned_mb, kMiB);
  c.Placement.LowWaterBytes = base::SaturatingMul(fc.placement.low_water_mb, kMiB);
  c.Placement.EvictAfter = Minutes(base::SaturatingMul(fc.placement.evict_days, 24 * 60));
  c.Placement.Anchor = fc.placement.anchor;
  c.Placement.PinGrace = Minutes(fc.placement.pin_grace_minutes);
  c.Trace = fc.trace;
  c.TestAllowPathMismatch = allow_path_mismatch;
  return c;
}

base::LogLevel LogLevelFor(const FileConfig& fc) { return base::ParseLogLevel(fc.log_level); }

std::optional<int64_t> MemoryLimitBytes(const FileConfig& fc) {
  if (fc.memory_limit_mb < 0) return std::nullopt;
  int64_t mb = fc.memory_limit_mb == 0 ? 256 : fc.memory_limit_mb;
  return base::SaturatingMul(mb, 1048576);
}

}  // namespace velbrook::syncd
