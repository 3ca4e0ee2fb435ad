/*
 * Serves scripted HTTP responses on a loopback port and keeps a record of what clients asked. An
 * acceptor thread hands each connection to its own worker, which reads one request, stores it,
 * calls the handler and closes the socket. The worker list and the request log share one mutex,
 * while the handler runs outside it, possibly on several threads at once. Waits are cut into short
 * slices that check `stop_`, so destruction can join the threads even when a client stays silent.
 */
#include "core/sources/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace velmo::test {

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads back the number that url()
  // needs.
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Listening starts before the constructor returns, so a client that connects at once waits in
  // the backlog until the acceptor gets to it.
  listen(listen_fd_, 16);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

HttpServer::~HttpServer() {
  stop_ = true;
  // The acceptor must end first, since it could otherwise add a worker after the list has been
  // taken.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The threads are moved out and joined without the lock, because a worker still needs the
    // mutex to store its request and would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  close(listen_fd_);
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void HttpServer::serve(int fd) {
  std::string data;
  char buf[8192];
  std::size_t header_end = std::string::npos;
  auto read_some = [&]() {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 20) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        return true;
      }
    }
    return false;
  };
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos)
    if (!read_some()) {
      close(fd);
      return;
    }
  HttpRequest req;
  std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // The target lies between the first and last space: "GET /a?x=1 HTTP/1.1" gives "/a?x=1", split
  // below into "/a" and "x=1".
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    // The last header has no line end of its own, because `head` was cut before the blank line.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Lower-case names make lookups independent of the client's spelling; a repeated header
      // keeps its last value.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[name] = value;
    }
    pos = e + 2;
  }
  std::size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
  // Body bytes that arrived along with the headers already count. If the client closes early, the
  // handler gets the shorter body.
  while (data.size() - (header_end + 4) < want)
    if (!read_some()) break;
  req.body = data.substr(header_end + 4, want);
  {
    // Storing comes before the handler, so a client that has its answer will find the request in
    // requests().
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(req);
  }
  HttpResponse res = handler_(req);
  if (res.never_answer) {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(fd);
    return;
  }
  std::string location = res.location.empty() ? "" : "Location: " + res.location + "\r\n";
  if (!res.content_encoding.empty()) location += "Content-Encoding: " + res.content_encoding + "\r\n";
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " Status\r\n" + location + "Content-Type: " + res.content_type +
                    "\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" +
                    res.body;
  std::size_t sent = 0;
  while (sent < out.size()) {
    // A send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a vanished client
    // into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  close(fd);
}

}  // namespace velmo::test
