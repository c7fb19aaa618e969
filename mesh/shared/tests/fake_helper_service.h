// A scripted HelperService for the facade's and the companion's tests: a status that the
// test sets or that a registration changes, scripted failures, and every call recorded
// in order. Safe for concurrent use.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mesh/shared/helper_service.h"

namespace mesh::testing {

class FakeHelperService : public HelperService {
 public:
  using Status_ = HelperServiceStatus;

  void Set(Status_ status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  // What a successful registration leaves (kEnabled by default).
  void AfterRegister(Status_ status) {
    std::lock_guard lock(mu_);
    after_register_ = status;
  }
  void FailRegister(base::Error e) {
    std::lock_guard lock(mu_);
    register_error_ = std::move(e);
  }
  void FailUnregister(base::Error e) {
    std::lock_guard lock(mu_);
    unregister_error_ = std::move(e);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  HelperServiceStatus Status(const std::string& plist) override {
    std::lock_guard lock(mu_);
    calls_.push_back("status " + plist);
    return status_;
  }
  base::Error Register(const std::string& plist) override {
    std::lock_guard lock(mu_);
    calls_.push_back("register " + plist);
    if (register_error_) return register_error_;
    status_ = after_register_;
    return {};
  }
  base::Error Unregister(const std::string& plist) override {
    return Remove("unregister " + plist);
  }
  base::Error UnregisterAndWait(const std::string& plist) override {
    return Remove("unregister-async " + plist);
  }
  void OpenSystemSettingsLoginItems() override {
    std::lock_guard lock(mu_);
    calls_.push_back("open-login-items");
  }

 private:
  base::Error Remove(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (unregister_error_) return unregister_error_;
    status_ = HelperServiceStatus::kNotRegistered;
    return {};
  }

  std::mutex mu_;
  Status_ status_ = HelperServiceStatus::kEnabled;
  Status_ after_register_ = HelperServiceStatus::kEnabled;
  base::Error register_error_, unregister_error_;
  std::vector<std::string> calls_;
};

}  // namespace mesh::testing
