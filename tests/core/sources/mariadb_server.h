#pragma once
// A throw-away MariaDB server for connector tests: its own data folder, socket
// and loopback port, grant tables on, stopped and removed with the object.
#include <sys/types.h>

#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace velmo::test {

class MariaDbServer {
 public:
  MariaDbServer();
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  bool running() const { return pid_ > 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // Runs SQL as the server's root user over the socket; throws with the client's output on failure.
  std::string root_sql(const std::string& sql) const;
  // Stops the server (as a shutdown would) and starts it again on the same
  // port and data, for tests of a server that goes away.
  void stop();
  void start();

 private:
  std::unique_ptr<TempDir> dir_;
  std::string socket_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace velmo::test
