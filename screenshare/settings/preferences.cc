#include "screenshare/settings/preferences.h"

#include "screenshare/settings/json_readers.h"

#include <functional>
#include <stdexcept>

namespace velbrook::settings {

size_t ConnectionHistory::hash() const {
  size_t h = std::hash<std::string>()(url);
  return h ^ (std::hash<std::string>()(token) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::string ConnectionHistory::description() const {
  std::string out;
  for (const std::optional<std::string>& part :
       {roomName, participantIdentity, std::optional<std::string>(url)}) {
    if (!part) continue;
    if (!out.empty()) out += ' ';
    out += *part;
  }
  return out;
}

bool Preferences::operator==(const Preferences& o) const {
  return url == o.url && token == o.token && e2eeKey == o.e2eeKey &&
         isE2eeEnabled == o.isE2eeEnabled && autoSubscribe == o.autoSubscribe &&
         simulcast == o.simulcast && adaptiveStream == o.adaptiveStream && dynacast == o.dynacast &&
         reportStats == o.reportStats && singlePeerConnection == o.singlePeerConnection &&
         videoViewVisible == o.videoViewVisible &&
         showInformationOverlay == o.showInformationOverlay &&
         preferSampleBufferRendering == o.preferSampleBufferRendering &&
         videoViewMode == o.videoViewMode && videoViewMirrored == o.videoViewMirrored &&
         connectionHistory == o.connectionHistory;  // set equality by url and token
}

namespace {

using namespace json;

void PutWrapped(base::Json& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = {{"stringValue", *v}};
}

}  // namespace

void to_json(base::Json& j, const ConnectionHistory& h) {
  j = base::Json::object();
  j["updated"] = h.updated;
  j["url"] = h.url;
  j["token"] = h.token;
  j["e2ee"] = h.e2ee;
  j["e2eeKey"] = h.e2eeKey;
  PutWrapped(j, "roomSid", h.roomSid);
  base::SetOptional(j, "roomName", h.roomName);
  PutWrapped(j, "participantSid", h.participantSid);
  PutWrapped(j, "participantIdentity", h.participantIdentity);
  base::SetOptional(j, "participantName", h.participantName);
}

void from_json(const base::Json& j, ConnectionHistory& h) {
  const base::Json& updated = Member(j, "updated");
  if (!updated.is_number()) throw std::runtime_error("updated is not a number");
  h.updated = updated.get<double>();
  h.url = String(j, "url");
  h.token = String(j, "token");
  h.e2ee = Bool(j, "e2ee");
  h.e2eeKey = String(j, "e2eeKey");
  h.roomSid = Optional(j, "roomSid", Wrapped);
  h.roomName = Optional(j, "roomName", String);
  h.participantSid = Optional(j, "participantSid", Wrapped);
  h.participantIdentity = Optional(j, "participantIdentity", Wrapped);
  h.participantName = Optional(j, "participantName", String);
}

void to_json(base::Json& j, const Preferences& p) {
  base::Json history = base::Json::array();
  for (const auto& h : p.connectionHistory) history.push_back(h);
  j = {{"url", p.url},
       {"token", p.token},
       {"e2eeKey", p.e2eeKey},
       {"isE2eeEnabled", p.isE2eeEnabled},
       {"autoSubscribe", p.autoSubscribe},
       {"simulcast", p.simulcast},
       {"adaptiveStream", p.adaptiveStream},
       {"dynacast", p.dynacast},
       {"reportStats", p.reportStats},
       {"singlePeerConnection", p.singlePeerConnection},
       {"videoViewVisible", p.videoViewVisible},
       {"showInformationOverlay", p.showInformationOverlay},
       {"preferSampleBufferRendering", p.preferSampleBufferRendering},
       {"videoViewMode", p.videoViewMode},
       {"videoViewMirrored", p.videoViewMirrored},
       {"connectionHistory", history}};
}

void from_json(const base::Json& j, Preferences& p) {
  p.url = String(j, "url");
  p.token = String(j, "token");
  p.e2eeKey = String(j, "e2eeKey");
  p.isE2eeEnabled = Bool(j, "isE2eeEnabled");
  p.autoSubscribe = Bool(j, "autoSubscribe");
  p.simulcast = Bool(j, "simulcast");
  p.adaptiveStream = Bool(j, "adaptiveStream");
  p.dynacast = Bool(j, "dynacast");
  p.reportStats = Bool(j, "reportStats");
  p.singlePeerConnection = Bool(j, "singlePeerConnection");
  p.videoViewVisible = Bool(j, "videoViewVisible");
  p.showInformationOverlay = Bool(j, "showInformationOverlay");
  p.preferSampleBufferRendering = Bool(j, "preferSampleBufferRendering");
  const base::Json& mode = Member(j, "videoViewMode");
  if (!mode.is_number_integer()) throw std::runtime_error("videoViewMode is not an integer");
  p.videoViewMode = mode.get<int64_t>();
  p.videoViewMirrored = Bool(j, "videoViewMirrored");
  const base::Json& history = Member(j, "connectionHistory");
  if (!history.is_array()) throw std::runtime_error("connectionHistory is not an array");
  p.connectionHistory.clear();
  for (const auto& h : history) p.connectionHistory.insert(h.get<ConnectionHistory>());
}

}  // namespace velbrook::settings
