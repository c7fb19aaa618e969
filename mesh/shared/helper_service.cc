#include "mesh/shared/helper_service.h"

#include <map>
#include <mutex>
#include <utility>

namespace mesh {

namespace {

// Fixed errors live for the whole process, one per pair seen.
const base::Error& CodeError(std::string_view domain, int64_t code) {
  static std::mutex mu;
  static std::map<std::pair<std::string, int64_t>, base::Error>* codes =
      new std::map<std::pair<std::string, int64_t>, base::Error>;
  std::lock_guard lock(mu);
  auto key = std::make_pair(std::string(domain), code);
  auto it = codes->find(key);
  if (it == codes->end()) {
    it = codes->emplace(key, base::Error::New(std::string(domain) + " " + std::to_string(code)))
             .first;
  }
  return it->second;
}

}  // namespace

base::Error PlatformError(std::string_view domain, int64_t code, std::string description) {
  return base::WrapMessage(CodeError(domain, code), std::move(description));
}

bool IsPlatformError(const base::Error& err, std::string_view domain, int64_t code) {
  return err && base::Is(err, CodeError(domain, code));
}

}  // namespace mesh
