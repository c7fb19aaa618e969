#include "sync/internal/judge/judge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/encoding.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/json.h"
#include "base/process.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::judge {

const base::Error kDisabled = base::Error::New("judgment disabled");
const base::Error kNoTokenCommand = base::Error::New("no token command");

namespace {

namespace fs = std::filesystem;

Json QuestionJson(const Question& q) {
  Json j = Json::object();
  j["type"] = q.Type;
  j["instructions"] = q.Instructions;
  if (!q.Criteria.is_null() && !q.Criteria.empty()) j["criteria"] = q.Criteria;
  return j;
}

Json AnswerJson(const Answer& a) {
  Json j = Json::object();
  j["type"] = a.Type;
  if (!a.Choice.empty()) j["choice"] = a.Choice;
  if (a.Score != 0) j["score"] = a.Score;
  if (a.Noul != 0) j["noul"] = a.Noul;
  j["confidence"] = a.Confidence;
  if (!a.Probabilities.empty()) {
    Json p = Json::object();
    for (const auto& [k, v] : a.Probabilities) p[k] = v;
    j["probabilities"] = p;
  }
  return j;
}

Json AnswersJson(const Answers& answers) {
  Json j = Json::object();
  for (const auto& [name, a] : answers) j[name] = AnswerJson(a);
  return j;
}

// Wrong types are errors, absent members and null keep their zero value.
base::Error DecodeString(const Json& j, const char* key, std::string& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("{}: not a string", key);
  into = it->get<std::string>();
  return {};
}

base::Error DecodeNumber(const Json& j, const char* key, double& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number()) return base::Errorf("{}: not a number", key);
  into = it->get<double>();
  return {};
}

base::Result<Answers> DecodeAnswers(const Json& j) {
  if (j.is_null()) return Answers{};
  if (!j.is_object()) return base::Errorf("answers: not an object");
  Answers answers;
  for (const auto& [name, aj] : j.items()) {
    if (aj.is_null()) {
      answers[name] = Answer{};
      continue;
    }
    if (!aj.is_object()) return base::Errorf("answer {}: not an object", name);
    Answer a;
    for (base::Error err : {DecodeString(aj, "type", a.Type), DecodeString(aj, "choice", a.Choice),
                            DecodeNumber(aj, "score", a.Score), DecodeNumber(aj, "noul", a.Noul),
                            DecodeNumber(aj, "confidence", a.Confidence)}) {
      if (err) return base::Wrapf(err, "answer {}", name);
    }
    if (auto p = aj.find("probabilities"); p != aj.end() && !p->is_null()) {
      if (!p->is_object()) return base::Errorf("answer {}: probabilities: not an object", name);
      for (const auto& [k, v] : p->items()) {
        if (!v.is_number()) return base::Errorf("answer {}: probabilities: not a number", name);
        a.Probabilities[k] = v.get<double>();
      }
    }
    answers[name] = std::move(a);
  }
  return answers;
}

// The reply: only its answers are used, but a mistyped usage is still a decode error.
base::Result<Answers> DecodeResponse(std::string_view body) {
  VB_ASSIGN_OR_RETURN(Json j, base::ParseJson(body));
  if (!j.is_object()) return base::Errorf("reply: not an object");
  std::string model;
  VB_RETURN_IF_ERROR(DecodeString(j, "model", model));
  if (auto u = j.find("usage"); u != j.end() && !u->is_null()) {
    if (!u->is_object()) return base::Errorf("usage: not an object");
    for (const char* key : {"input_tokens", "output_tokens"}) {
      auto it = u->find(key);
      if (it != u->end() && !it->is_null() && !it->is_number_integer()) {
        return base::Errorf("usage: {}: not an integer", key);
      }
    }
  }
  auto a = j.find("answers");
  return DecodeAnswers(a == j.end() ? Json() : *a);
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Written through a private temporary file and a rename, so a reader never sees a
// torn entry; failures are the caller's to ignore.
void WriteCache(const std::string& dir, const std::string& key, const std::string& data) {
  std::error_code ec;
  fs::path d(dir);
  if (d.has_parent_path()) fs::create_directories(d.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  std::string tmp = dir + "/." + key + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return;
  std::string_view rest = data;
  bool ok = true;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<size_t>(n));
  }
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), (dir + "/" + key).c_str()) != 0) ::unlink(tmp.c_str());
}

// Bearer tokens travel encrypted, except to this machine.
base::Error CheckEndpoint(const std::string& endpoint) {
  auto origin = base::http::ParseOrigin(endpoint);
  if (!origin) return base::Errorf("judgment: invalid endpoint");
  if (origin->scheme == "https" ||
      (origin->scheme == "http" && base::http::IsLoopbackHost(origin->host))) {
    return {};
  }
  return base::Errorf("judgment: endpoint must be https");
}

base::Result<base::http::Response> Post(const base::Context& ctx, const HTTPClient& http,
                                        const std::string& endpoint, const std::string& body,
                                        std::vector<std::string> headers) {
  base::http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = std::move(headers);
  req.body = body;
  req.ca_file = http.ca_file;
  req.max_reply = kMaxReplySize;
  auto reply = base::http::Send(ctx, req);
  if (reply.ok()) return reply;
  if (base::Is(reply.error(), base::http::kReplyTooLarge)) {
    return base::Wrap(reply.error(), "judgment: decode reply");
  }
  return base::Wrap(reply.error(), "judgment");
}

Triage Fallback() {
  Triage t;
  t.Kind = "unknown";
  t.Prefer = "neither";
  t.Action = "ask";
  t.Source = "rules";
  return t;
}

Triage RuleResult(const char* kind, const char* risk) {
  Triage t;
  t.Kind = kind;
  t.Prefer = "a";
  t.Confidence = 1;
  t.Risk = risk;
  t.Action = "auto";
  t.Source = "rules";
  return t;
}

std::string WithoutWhitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

}  // namespace

std::string EncodeRequest(const Json& state, const std::string& model, const Questions& questions) {
  Json q = Json::object();
  for (const auto& [name, question] : questions) q[name] = QuestionJson(question);
  Json req = Json::object();
  req["state"] = state;
  req["model"] = model.empty() ? kDefaultModel : model;
  req["questions"] = std::move(q);
  return base::WriteJson(req);
}

base::Result<Answers> Client::Evaluate(const base::Context& ctx, const Json& state,
                                       const Questions& questions) const {
  if (!Enabled || Endpoint.empty()) return kDisabled;
  VB_RETURN_IF_ERROR(CheckEndpoint(Endpoint));
  const std::string body = EncodeRequest(state, Model, questions);
  const std::string key = base::HexEncode(hash::Sum(body));
  const std::string cache_path = CacheDir.empty() ? "" : CacheDir + "/" + key;
  if (!cache_path.empty()) {
    if (auto cached = base::ReadFile(cache_path); cached.ok()) {
      if (auto j = base::ParseJson(*cached); j.ok()) {
        if (auto answers = DecodeAnswers(*j); answers.ok() && j->is_object()) return answers;
      }
    }
  }

  auto [rctx, cancel] = base::WithTimeout(ctx, kEvaluateTimeout);
  std::vector<std::string> headers = {"Content-Type: application/json"};
  std::string token = Token;
  if (TokenFunc) {
    // A failing token function, or one that yields a token unfit for a header, leaves
    // the request to go out with the fixed token, if any.
    auto t = TokenFunc(rctx);
    if (t.ok() && !t->empty() && !HasControl(*t)) token = *t;
  }
  if (!token.empty() && !HasControl(token)) headers.push_back("Authorization: Bearer " + token);
  if (!DeviceID.empty() && !HasControl(DeviceID)) {
    headers.push_back("X-Velbrook-Device-Id: " + DeviceID);
  }
  auto reply = Post(rctx, HTTP.value_or(HTTPClient{}), Endpoint, body, headers);
  cancel();
  if (!reply.ok()) return reply.error();
  if (reply->status != 200) return base::Errorf("judgment: http {}", reply->status);
  auto answers = DecodeResponse(reply->body);
  if (!answers.ok()) return base::Wrap(answers.error(), "judgment: decode reply");
  if (!cache_path.empty()) WriteCache(CacheDir, key, base::WriteJson(AnswersJson(*answers)));
  return answers;
}

bool isText(std::string_view content) {
  return content.substr(0, kTextProbeSize).find('\0') == std::string_view::npos;
}

std::optional<Triage> triageByRules(const ConflictInput& in) {
  if (in.A && in.B) {
    if (*in.A == *in.B) return RuleResult("same_change_both_sides", "none");
    if (isText(*in.A) && isText(*in.B) && WithoutWhitespace(*in.A) == WithoutWhitespace(*in.B)) {
      return RuleResult("formatting_only", "none");
    }
  }
  static constexpr std::string_view kLockfiles[] = {
      "package-lock.json", "pnpm-lock.yaml", "yarn.lock",    "bun.lockb",    "uv.lock",
      "poetry.lock",       "cargo.lock",     "gemfile.lock", "podfile.lock", "composer.lock"};
  std::string name = in.Path.substr(in.Path.rfind('/') + 1);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(std::begin(kLockfiles), std::end(kLockfiles), name) != std::end(kLockfiles)) {
    return RuleResult("generated_churn", "low");
  }
  return std::nullopt;
}

Questions TriageQuestions() {
  Json kinds = Json::object();
  kinds["formatting_only"] = "Only whitespace, indentation, import order or line endings differ";
  kinds["same_change_both_sides"] = "Both sides made the same substantive change";
  kinds["a_subsumes_b"] = "A contains everything B changed plus more; B adds nothing";
  kinds["b_subsumes_a"] = "B contains everything A changed plus more; A adds nothing";
  kinds["independent_overlapping"] =
      "Both changes are valid and both are needed, but they touch the same lines";
  kinds["contradictory"] = "The changes disagree about what the code should do";
  kinds["generated_churn"] =
      "Machine-written content such as a lockfile, build artifact or formatter output";
  Json prefer = Json::object();
  prefer["a"] = "Keep version A";
  prefer["b"] = "Keep version B";
  prefer["neither"] = "Neither is sufficient on its own";
  return {
      {"looks_like_credentials",
       {"noul", "Does either version contain credentials, API keys, tokens or private keys?",
        Json()}},
      {"kind",
       {"choice",
        "Compare version A and version B of the file against their common ancestor. What "
        "kind of conflict is this?",
        kinds}},
      {"prefer",
       {"choice", "If one version had to be kept unchanged, which should it be?", prefer}},
      {"risk_of_auto_resolution",
       {"score",
        "How risky would it be to resolve this automatically by keeping the preferred "
        "version?",
        Json::array({"none", "low", "moderate", "high"})}},
  };
}

Triage TriageFromAnswers(const Answers& answers) {
  static constexpr const char* kRisks[] = {"none", "low", "moderate", "high"};
  Triage t;
  t.Source = "judge";
  if (auto it = answers.find("kind"); it != answers.end()) {
    t.Kind = it->second.Choice;
    t.Confidence = it->second.Confidence;
  }
  if (auto it = answers.find("prefer"); it != answers.end()) t.Prefer = it->second.Choice;
  if (auto it = answers.find("risk_of_auto_resolution"); it != answers.end()) {
    // Clamped as a double: converting an out-of-range value to an integer is undefined.
    double level = it->second.Score + 0.5;
    level = level >= 0 ? std::min(level, 3.0) : 0.0;  // NaN ends up 0 as well
    t.Risk = kRisks[static_cast<int>(level)];
  }
  if (auto it = answers.find("looks_like_credentials"); it != answers.end()) {
    t.Credentials = it->second.Noul > 0.5;
  }
  static constexpr std::string_view kAutoKinds[] = {"formatting_only", "same_change_both_sides",
                                                    "a_subsumes_b", "b_subsumes_a",
                                                    "generated_churn"};
  bool auto_kind =
      std::find(std::begin(kAutoKinds), std::end(kAutoKinds), t.Kind) != std::end(kAutoKinds);
  if (t.Credentials) {
    t.Action = "ask";
  } else if (auto_kind && t.Confidence > 0.9 && (t.Risk == "none" || t.Risk == "low")) {
    t.Action = "auto";
  } else if (t.Confidence >= 0.5) {
    t.Action =
        (t.Kind == "independent_overlapping" || t.Kind == "contradictory") ? "ask" : "suggest";
  } else {
    t.Action = "ask";
  }
  return t;
}

Triage TriageConflict(const base::Context& ctx, const Client* client, const ConflictInput& in) {
  if (auto t = triageByRules(in)) return *t;
  if (client == nullptr || !client->Enabled || !in.A || !in.B || in.A->size() > kMaxSideSize ||
      in.B->size() > kMaxSideSize || !isText(*in.A) || !isText(*in.B)) {
    return Fallback();
  }
  Json state = Json::object();
  state["path"] = in.Path;
  state["class"] = in.Class;
  state["a_is_hub"] = in.HubIsA;
  state["ancestor"] = in.Ancestor.value_or("");
  state["a"] = *in.A;
  state["b"] = *in.B;
  auto answers = client->Evaluate(ctx, state, TriageQuestions());
  if (!answers.ok()) return Fallback();
  return TriageFromAnswers(*answers);
}

TokenFunction CommandToken(std::vector<std::string> argv,
                           std::function<base::Clock::time_point()> now) {
  struct State {
    std::mutex mu;
    std::string token;
    base::Clock::time_point obtained;
    bool have = false;
  };
  auto state = std::make_shared<State>();
  if (!now) now = [] { return base::Clock::now(); };
  return [argv = std::move(argv), now = std::move(now),
          state](const base::Context& ctx) -> base::Result<std::string> {
    // Held for the whole run, so concurrent callers share one run of the command.
    std::lock_guard lock(state->mu);
    if (state->have && !state->token.empty() && now() - state->obtained < kTokenReuse) {
      return state->token;
    }
    if (argv.empty()) return kNoTokenCommand;
    base::Command cmd;
    cmd.program = argv[0];
    cmd.args.assign(argv.begin() + 1, argv.end());
    cmd.err = base::Stdio::kNull;
    auto [limited, cancel] = base::WithTimeout(ctx, kTokenCommandTimeout);
    base::RunOptions opts;
    opts.output_limit = kMaxReplySize;
    auto out = base::Run(limited, cmd, opts);
    cancel();
    // The command's output is never part of an error.
    if (!out.ok()) return base::Wrap(out.error(), "token command");
    if (!out->status.success()) return base::Wrap(out->status.AsError(), "token command");
    std::string token(base::TrimASCIISpace(out->out));
    if (auto j = base::ParseJson(token); j.ok() && j->is_object()) {
      auto it = j->find("access_token");
      if (it != j->end() && it->is_string() && !it->get<std::string>().empty()) {
        token = it->get<std::string>();
      }
    }
    state->token = token;
    state->obtained = now();
    state->have = true;
    return token;
  };
}

}  // namespace velbrook::judge
