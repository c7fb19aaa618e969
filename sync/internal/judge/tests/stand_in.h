// A local stand-in for the judgment web service: HTTP or HTTPS on 127.0.0.1, with a
// certificate from a certificate authority made when the test starts. One thread
// serves one connection at a time; owned by the test that creates it.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velbrook::judge::testing {

// A fresh certificate authority and a server certificate for 127.0.0.1 it signed.
class TestCA {
 public:
  explicit TestCA(const std::string& ca_file);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;
  // The authority's certificate as PEM, written to this file.
  const std::string& ca_file() const { return ca_file_; }
  X509* server_cert() const { return server_cert_; }
  EVP_PKEY* server_key() const { return server_key_; }

 private:
  std::string ca_file_;
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* server_cert_ = nullptr;
};

struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class StandIn {
 public:
  // tls: serve HTTPS with ca's server certificate.
  explicit StandIn(const TestCA* ca);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string url() const;
  // Every later request gets this reply; extra header lines end in "\r\n".
  void Reply(int status, std::string body, std::string extra_headers = "");
  // Later requests are read but never answered until Stop.
  void Hang();
  void Stop();
  std::vector<Request> requests();

 private:
  void Serve();
  void Handle(int fd);

  SSL_CTX* ssl_ = nullptr;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::string extra_headers_;
  bool hang_ = false;
  std::vector<Request> requests_;
};

}  // namespace velbrook::judge::testing
