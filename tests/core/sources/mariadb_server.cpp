#include "core/sources/mariadb_server.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/process.h"

namespace velmo::test {

namespace {


const char* const CLIENT = "/usr/bin/mariadb";

}  // namespace

MariaDbServer::MariaDbServer() {
  dir_ = std::make_unique<TempDir>("velmo-mariadb");
  std::string data = (dir_->path() / "data").string();
  socket_ = (dir_->path() / "mysqld.sock").string();
  std::vector<std::string> install = {"--no-defaults", "--datadir=" + data, "--auth-root-authentication-method=normal",
                                      "--skip-test-db", "--skip-name-resolve"};
  if (getuid() == 0) install.push_back("--user=root");
  auto inst = run_process("/usr/bin/mariadb-install-db", install);
  if (inst.exit_code != 0) {
    error_ = "mariadb-install-db failed: " + inst.err + inst.out;
    return;
  }
  port_ = free_loopback_port();
  start();
}

void MariaDbServer::start() {
  error_.clear();
  std::string data = (dir_->path() / "data").string();
  std::vector<std::string> args = {"/usr/sbin/mariadbd",
                                   "--no-defaults",
                                   "--datadir=" + data,
                                   "--socket=" + socket_,
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1",
                                   "--skip-name-resolve",
                                   "--pid-file=" + (dir_->path() / "mysqld.pid").string(),
                                   "--log-error=" + (dir_->path() / "error.log").string(),
                                   "--innodb-buffer-pool-size=16M",
                                   "--skip-log-bin"};
  if (getuid() == 0) args.push_back("--user=root");
  pid_ = fork();
  if (pid_ == 0) {
    // The server goes with the test, even one that aborts, and holds none of
    // its files open (a build lock held by a stray server stalls every build).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close_range(3, ~0U, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "mariadbd exited early: " + read_file(dir_->path() / "error.log");
      return;
    }
    auto r = run_process(CLIENT, {"--no-defaults", "--socket=" + socket_, "-uroot", "-e", "SELECT 1"});
    if (r.exit_code == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  error_ = "mariadbd did not accept connections within 60 s";
}

MariaDbServer::~MariaDbServer() { stop(); }

void MariaDbServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
}

std::string MariaDbServer::root_sql(const std::string& sql) const {
  auto r = run_process(CLIENT, {"--no-defaults", "--socket=" + socket_, "-uroot", "--batch"}, {}, sql);
  if (r.exit_code != 0) throw std::runtime_error("SQL failed: " + r.err);
  return r.out;
}

}  // namespace velmo::test
