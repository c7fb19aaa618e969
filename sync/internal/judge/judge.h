// Conflict judgment: labels a content conflict with its kind, the side to prefer and
// whether it could be resolved automatically.
//
// TriageConflict applies local rules first and otherwise asks the product's web service
// through Client::Evaluate, a JSON-over-HTTPS exchange with an on-disk answer cache.
// CommandToken supplies the bearer token by running an outside command. A Client is
// read-only after construction and may be used from any number of tasks at once; the
// token function guards its own cache. Nothing here logs or stores the token, the
// request body or the reply body.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace velbrook::judge {

using Json = base::Json;

extern const base::Error kDisabled;        // "judgment disabled"
extern const base::Error kNoTokenCommand;  // "no token command"

inline constexpr const char* kDefaultModel = "velbrook-judgment";
inline constexpr size_t kMaxSideSize = 40960;
inline constexpr size_t kTextProbeSize = 8192;
inline constexpr base::Duration kEvaluateTimeout = std::chrono::seconds(2);
inline constexpr base::Duration kTokenCommandTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kTokenReuse = std::chrono::seconds(240);
inline constexpr size_t kMaxReplySize = 1 << 20;

using TokenFunction = std::function<base::Result<std::string>(const base::Context&)>;

// Transport settings of the HTTPS client. Certificates are always verified.
struct HTTPClient {
  // PEM file of the certificate authorities to trust; empty: the system store.
  std::string ca_file;
};

struct Question {
  std::string Type;
  std::string Instructions;
  Json Criteria;  // left out when null or empty
};

struct Answer {
  std::string Type;
  std::string Choice;
  double Score = 0;
  double Noul = 0;
  double Confidence = 0;
  std::map<std::string, double> Probabilities;
};

using Answers = std::map<std::string, Answer>;
using Questions = std::map<std::string, Question>;

struct Client {
  std::string Endpoint;
  std::string Token;
  TokenFunction TokenFunc;  // asked on every request when set
  std::string DeviceID;
  std::string Model;  // empty: kDefaultModel
  std::optional<HTTPClient> HTTP;
  std::string CacheDir;  // empty: no cache
  bool Enabled = false;

  // Errors: kDisabled; "judgment: http N" for a status other than 200; "judgment:
  // endpoint must be https" for plain http to a host other than loopback; otherwise
  // the failure of the exchange or of decoding the reply.
  base::Result<Answers> Evaluate(const base::Context& ctx, const Json& state,
                                 const Questions& questions) const;
};

struct ConflictInput {
  std::string Path;
  std::string Class;
  bool HubIsA = false;
  std::optional<std::string> A, B, Ancestor;  // none: not available
  int64_t ASize = 0, BSize = 0;
};

struct Triage {
  std::string Kind;
  std::string Prefer;
  double Confidence = 0;
  std::string Risk;
  bool Credentials = false;
  std::string Action;
  std::string Source;
};

// Never fails: every failure of the judgment path gives the fallback result.
Triage TriageConflict(const base::Context& ctx, const Client* client, const ConflictInput& in);
std::optional<Triage> triageByRules(const ConflictInput& in);
// No zero byte within the first kTextProbeSize bytes.
bool isText(std::string_view content);
// The questions TriageConflict asks, and the mapping of their answers.
Questions TriageQuestions();
Triage TriageFromAnswers(const Answers& answers);

// A token function running argv (program and arguments) under a 5 s limit; its output,
// trimmed, or the "access_token" of a JSON object, is kept for 240 s. now is the clock
// (steady time); none uses the real one.
TokenFunction CommandToken(std::vector<std::string> argv,
                           std::function<base::Clock::time_point()> now = nullptr);

// The request body: deterministic, since its hash names the cache file.
std::string EncodeRequest(const Json& state, const std::string& model, const Questions& questions);

}  // namespace velbrook::judge
