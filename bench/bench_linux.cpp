/*
 * Talks HTTP over one blocking connection, runs a program with its three standard streams on
 * pipes, and reads a process's counters from /proc. A Client's send and read share one socket, and
 * its buffer carries bytes over from one reply to the next. spawnFeedDrain makes the pipes,
 * spawns, then serves all three in one poll loop, so that neither side waits for ever on a full
 * pipe, and collects the exit code last. The statistics and table functions keep no state.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "bench/bench.h"

extern char** environ;

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The pointers borrow from path and args, which must outlive the vector; the null at the end is
// how exec finds the end of the list.
std::vector<char*> cArgs(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> v;
  v.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

}  // namespace

long procStatus(long pid, std::string_view field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The colon must follow at once, so a name that only begins a longer field name does not
    // match.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

long contextSwitches(long pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      // Matches both the voluntary and the nonvoluntary line of a thread's status.
      if (line.find("_ctxt_switches:") != std::string::npos) {
        total += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return total;
}

std::string streamRequest(std::uint16_t port, std::string_view body) {
  return "POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: application/x-ndjson\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

double cpuSeconds(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // i is the field number as proc counts them: the state after the parenthesis is 3, user time 14
  // and system time 15, both in clock ticks.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool resetPeak(long pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
  // The flush makes the write happen here, so that a refusal by the kernel shows in the result.
  return static_cast<bool>(f.flush());
}

struct Client::Impl {
  asio::io_context ioc;
  // Built from ioc, so it must stay declared after it; it is then also destroyed first.
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;
  std::uint16_t port = 0;
  bool connected = false;
};

Client::Client(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  error_code ec;
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return;
  // Without this, Nagle's algorithm could hold back a small write and add its delay to the
  // measured times. A failure here still leaves the client connected.
  impl_->socket.set_option(tcp::no_delay(true), ec);
  impl_->connected = true;
}

Client::~Client() = default;

bool Client::connected() const { return impl_->connected; }

bool Client::send(std::string_view method, std::string_view target, std::string_view body) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(impl_->port));
  // Only a POST carries the body; for other methods the argument is ignored. prepare_payload sets
  // Content-Length from the body, so it comes after the assignment.
  if (method == "POST") {
    req.set(http::field::content_type, "application/json");
    req.body().assign(body.data(), body.size());
    req.prepare_payload();
  }
  error_code ec;
  http::write(impl_->socket, req, ec);
  return !ec;
}

std::optional<Reply> Client::read() {
  http::response_parser<http::string_body> parser;
  // Beast's default limit would turn a very large reply into an error.
  parser.body_limit(boost::none);
  error_code ec;
  http::read(impl_->socket, impl_->buffer, parser, ec);
  if (ec) return std::nullopt;
  Reply r;
  r.status = static_cast<int>(parser.get().result_int());
  r.body = std::move(parser.get().body());
  return r;
}

void Client::close() {
  error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket.close(ec);
  impl_->connected = false;
}

namespace {

// Reads all there is now. True means the pipe is only empty for the moment; false means end of
// file or an error, and the caller closes it. The descriptor must be non-blocking, or the last
// read would wait.
bool drain(int fd, std::string& buf) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

SpawnResult spawnFeedDrain(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& cwd,
                           std::string_view input) {
  // A child that exits before reading all its input would otherwise end this process with SIGPIPE;
  // ignored, the write fails with EPIPE instead. The setting is process-wide and made once.
  static const bool sigpipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipeIgnored;
  SpawnResult r;
  int in[2], out[2], err[2];
  // Close-on-exec leaves the child only the copies dup2 makes. If it inherited the write end of
  // its own input, it would never see end of file there.
  if (::pipe2(in, O_CLOEXEC) != 0) return r;
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(err, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  auto argv = cArgs(path, args);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The parent gives up the child's ends too: while it held a write end of an output, drain would
  // never reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  int fdIn = in[1], fdOut = out[0], fdErr = err[0];
  if (rc != 0) {
    ::close(fdIn);
    ::close(fdOut);
    ::close(fdErr);
    return r;
  }
  // Only the parent's ends change; the child's ends are separate open files and stay blocking.
  for (int fd : {fdIn, fdOut, fdErr}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (input.empty()) {
    ::close(fdIn);
    fdIn = -1;
  }
  while (fdOut >= 0 || fdErr >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    // Closed descriptors are left out of fds, so positions shift; -1 marks a stream that is not
    // polled this round.
    int iIn = -1, iOut = -1, iErr = -1;
    if (fdIn >= 0) fds[iIn = static_cast<int>(n++)] = pollfd{fdIn, POLLOUT, 0};
    if (fdOut >= 0) fds[iOut = static_cast<int>(n++)] = pollfd{fdOut, POLLIN, 0};
    if (fdErr >= 0) fds[iErr = static_cast<int>(n++)] = pollfd{fdErr, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, not just POLLOUT: when the child has closed its input, poll reports an
    // error, and the write then fails and closes our end.
    if (iIn >= 0 && fds[iIn].revents != 0) {
      ssize_t w = ::write(fdIn, input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
      // Closing after the last byte is what gives the child end of file. A full pipe or an
      // interrupt keeps the rest for the next round.
      if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(fdIn);
        fdIn = -1;
      }
    }
    if (iOut >= 0 && fds[iOut].revents != 0 && !drain(fdOut, r.out)) {
      ::close(fdOut);
      fdOut = -1;
    }
    if (iErr >= 0 && fds[iErr].revents != 0 && !drain(fdErr, r.err)) {
      ::close(fdErr);
      fdErr = -1;
    }
  }
  // The input is still open here when the child closed both outputs before taking all of it; the
  // outputs are when poll failed.
  for (int fd : {fdIn, fdOut, fdErr}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported as shells do: signal 9 gives 137.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return NAN;
  std::sort(samples.begin(), samples.end());
  // Five samples at 0.5 give ceil(2.5) = 3, the third smallest. With four, the median is the
  // second, not a mean of two. The clamp turns rank 0, from p = 0, into the first.
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

void row(std::string_view figure, std::string_view helper, std::string_view floor,
         std::string_view comparison, std::string_view goal, bool met) {
  // The views need not end in a NUL, so each is printed with its length as the precision.
  std::printf("| %.*s | %.*s | %.*s | %.*s | %.*s | %s |\n", static_cast<int>(figure.size()),
              figure.data(), static_cast<int>(helper.size()), helper.data(),
              static_cast<int>(floor.size()), floor.data(), static_cast<int>(comparison.size()),
              comparison.data(), static_cast<int>(goal.size()), goal.data(), met ? "yes" : "no");
  std::fflush(stdout);
}

std::string fixed(double v, int decimals, bool sign) {
  char buf[64];
  std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", decimals, v);
  return buf;
}

}  // namespace bench
