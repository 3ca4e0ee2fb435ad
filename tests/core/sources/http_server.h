#pragma once
// A small threaded HTTP/1.1 server on 127.0.0.1 for connector tests: every
// request is recorded and answered by a handler (one connection per request).
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmo::test {

struct HttpRequest {
  std::string method;
  std::string target;  // path with query
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool never_answer = false;  // keep the connection open without a reply
  std::string location{};      // Location header of a redirect
  std::string content_encoding{};  // "gzip" for a body given compressed
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<HttpRequest> requests() const;

 private:
  void serve(int fd);
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

}  // namespace velmo::test
