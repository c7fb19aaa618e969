#include "sync/internal/judge/tests/stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace velbrook::judge::testing {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  bool is_ca = issuer == nullptr;
  X509_set_issuer_name(cert, is_ca ? name : X509_get_subject_name(issuer));
  X509* signer = is_ca ? cert : issuer;
  if (is_ca) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  Check(X509_sign(cert, is_ca ? key : issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

bool ReadSome(SSL* ssl, int fd, std::string& into) {
  char buf[16384];
  pollfd p{fd, POLLIN, 0};
  if (!ssl || SSL_pending(ssl) == 0) {
    if (::poll(&p, 1, 10000) <= 0) return false;
  }
  int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::read(fd, buf, sizeof buf));
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

TestCA::TestCA(const std::string& ca_file) : ca_file_(ca_file) {
  ca_key_ = EVP_EC_gen("P-256");
  server_key_ = EVP_EC_gen("P-256");
  Check(ca_key_ && server_key_, "key");
  ca_cert_ = MakeCert(ca_key_, "velbrook test ca", nullptr, nullptr, 1);
  server_cert_ = MakeCert(server_key_, "127.0.0.1", ca_cert_, ca_key_, 2);
  FILE* f = std::fopen(ca_file.c_str(), "w");
  Check(f != nullptr, "ca file");
  PEM_write_X509(f, ca_cert_);
  std::fclose(f);
}

TestCA::~TestCA() {
  X509_free(server_cert_);
  X509_free(ca_cert_);
  EVP_PKEY_free(server_key_);
  EVP_PKEY_free(ca_key_);
}

StandIn::StandIn(const TestCA* ca) {
  // A client that hangs up mid-reply must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (ca) {
    ssl_ = SSL_CTX_new(TLS_server_method());
    Check(SSL_CTX_use_certificate(ssl_, ca->server_cert()) == 1, "cert");
    Check(SSL_CTX_use_PrivateKey(ssl_, ca->server_key()) == 1, "key");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  Check(::listen(listen_fd_, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  Check(::pipe2(stop_pipe_, O_CLOEXEC) == 0, "pipe");
  thread_ = std::thread([this] { Serve(); });
}

StandIn::~StandIn() {
  Stop();
  if (ssl_) SSL_CTX_free(ssl_);
}

std::string StandIn::url() const {
  return std::string(ssl_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         "/v1/judge";
}

void StandIn::Reply(int status, std::string body, std::string extra_headers) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  extra_headers_ = std::move(extra_headers);
  hang_ = false;
}

void StandIn::Hang() {
  std::lock_guard lock(mu_);
  hang_ = true;
}

void StandIn::Stop() {
  if (!thread_.joinable()) return;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::vector<Request> StandIn::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void StandIn::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
  }
}

void StandIn::Handle(int fd) {
  SSL* ssl = nullptr;
  if (ssl_) {
    ssl = SSL_new(ssl_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {  // e.g. a client that refused the certificate
      SSL_free(ssl);
      return;
    }
  }
  std::string data;
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadSome(ssl, fd, data)) break;
  }
  Request req;
  if (head_end != std::string::npos) {
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    size_t at = line_end;
    while (at != std::string::npos && at < head.size()) {
      size_t next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        req.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      at = next;
    }
    size_t want =
        std::stoul(req.headers.count("content-length") ? req.headers["content-length"] : "0");
    while (data.size() - head_end - 4 < want && ReadSome(ssl, fd, data)) {
    }
    req.body = data.substr(head_end + 4);
  }
  std::string response;
  bool hang;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    hang = hang_;
    response = "HTTP/1.1 " + std::to_string(status_) +
               " Reply\r\nContent-Length: " + std::to_string(body_.size()) +
               "\r\nConnection: close\r\n" + extra_headers_ + "\r\n" + body_;
  }
  if (hang) {
    pollfd p{stop_pipe_[0], POLLIN, 0};
    ::poll(&p, 1, -1);
  } else if (ssl) {
    SSL_write(ssl, response.data(), static_cast<int>(response.size()));
    SSL_shutdown(ssl);
  } else {
    [[maybe_unused]] ssize_t n = ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
  }
  if (ssl) SSL_free(ssl);
}

}  // namespace velbrook::judge::testing
