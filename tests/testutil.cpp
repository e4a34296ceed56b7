#include "testutil.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "claude/output.h"
#include "helper/workdir.h"

namespace testutil {

claude::runResult ran(std::int64_t exitCode, std::string out, std::string err,
                      std::optional<std::string> error) {
  claude::runResult r;
  r.exitCode = exitCode;
  r.resultLine = claude::lastResultLine(out);
  r.outStart = out.substr(0, claude::keptTailBytes);
  if (out.size() > claude::keptTailBytes) out.erase(0, out.size() - claude::keptTailBytes);
  r.out = std::move(out);
  r.err = std::move(err);
  if (error) {
    r.status = base::Status::Error(exitCode < 0 ? base::Code::notStarted : base::Code::failed,
                                   std::move(*error));
  }
  return r;
}

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Tests running at once (ctest -j, other checkouts' test runs on the same machine) each start
// helpers on ports of their own choosing, and a port found free is no longer free once its
// finder lets go of it to start the helper. So the ports come from [10000, 14000), below the
// range the system hands out by itself (from 32768 on Linux, 49152 on Windows), so that no
// socket of any program lands on one unasked; and a port is taken only by whoever binds the
// port 4000 above it, kept bound until its process ends: the system's own exclusive lock, that
// every process and every platform has and that goes with its process.
std::uint16_t freePort() {
  constexpr unsigned first = 10000, count = 4000, lockOffset = 4000;
  static std::mutex mu;
  static asio::io_context io;
  static std::vector<std::unique_ptr<tcp::socket>> held;
  static std::minstd_rand pick(std::random_device{}());
  const auto loopback = asio::ip::address_v4::loopback();
  std::lock_guard lock(mu);
  const unsigned start = pick() % count;
  for (unsigned i = 0; i < count; ++i) {
    const auto port = static_cast<std::uint16_t>(first + (start + i) % count);
    // Bound without address reuse: a second bind of the same address fails on every system.
    auto claim = std::make_unique<tcp::socket>(io);
    error_code ec;
    claim->open(tcp::v4(), ec);
    if (!ec) claim->bind({loopback, static_cast<std::uint16_t>(port + lockOffset)}, ec);
    if (ec) continue;
    tcp::socket probe(io);
    probe.open(tcp::v4(), ec);
    if (!ec) probe.bind({loopback, port}, ec);
    if (ec) continue;
    held.push_back(std::move(claim));
    return port;
  }
  std::fprintf(stderr, "no free port from %u to %u\n", first, first + count - 1);
  std::abort();
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / ("lch-test-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

HelperFolders::HelperFolders()
    : tmp((std::filesystem::path(dir.path()) / "tmp").string()),
      fakeDir((std::filesystem::path(dir.path()) / "fake").string()),
      workdir((std::filesystem::path(tmp) / helper::tempFolderName()).string()) {
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(fakeDir);
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

struct Conn::Impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  boost::beast::flat_buffer buffer;
  bool connected = false;

  // Runs the started operation until it completes or `until` passes (then cancels it);
  // returns whether it completed.
  bool runUntil(const bool& done, Clock::time_point until) {
    ioc.restart();
    ioc.run_until(until);
    if (done) return true;
    error_code ec;
    socket.cancel(ec);
    ioc.restart();
    ioc.run();
    return false;
  }

  // Reads more into `buffer`; false on timeout, close or error.
  bool readMore(Clock::time_point until, error_code& ec) {
    bool done = false;
    std::size_t n = 0;
    socket.async_read_some(buffer.prepare(65536), [&](error_code e, std::size_t k) {
      ec = e;
      n = k;
      done = true;
    });
    if (!runUntil(done, until)) {
      ec = asio::error::timed_out;
      return false;
    }
    buffer.commit(n);
    return !ec;
  }
};

Conn::Conn(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  error_code ec;
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  impl_->connected = !ec;
}

Conn::~Conn() = default;

bool Conn::connected() const { return impl_->connected; }

bool Conn::send(std::string_view bytes) {
  bool done = false;
  error_code ec;
  asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()),
                    [&](error_code e, std::size_t) {
                      ec = e;
                      done = true;
                    });
  return impl_->runUntil(done, Clock::now() + defaultWait) && !ec;
}

std::optional<Response> Conn::readResponse(std::chrono::milliseconds wait) {
  auto until = Clock::now() + wait;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());
  std::string raw;
  for (;;) {
    error_code ec;
    while (impl_->buffer.size() > 0 && !parser.is_done()) {
      std::size_t n = parser.put(impl_->buffer.data(), ec);
      auto data = static_cast<const char*>(impl_->buffer.data().data());
      raw.append(data, n);
      impl_->buffer.consume(n);
      if (ec == http::error::need_more) break;
      if (ec) return std::nullopt;
    }
    if (parser.is_done()) break;
    if (!impl_->readMore(until, ec)) {
      // A reply without a length ends with the connection.
      if (ec != asio::error::eof || !parser.got_some()) return std::nullopt;
      parser.put_eof(ec);
      if (ec) return std::nullopt;
      break;
    }
  }
  Response r;
  const auto& msg = parser.get();
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) r.headers.emplace_back(f.name_string(), f.value());
  r.body = msg.body();
  r.raw = std::move(raw);
  return r;
}

std::optional<std::string> Conn::readAll(std::chrono::milliseconds wait) {
  auto until = Clock::now() + wait;
  for (;;) {
    error_code ec;
    if (!impl_->readMore(until, ec)) {
      if (ec == asio::error::timed_out) return std::nullopt;
      auto data = impl_->buffer.data();
      std::string out(static_cast<const char*>(data.data()), data.size());
      impl_->buffer.consume(data.size());
      return out;
    }
  }
}

std::optional<std::string> Conn::readSome(std::chrono::milliseconds wait) {
  if (impl_->buffer.size() == 0) {
    error_code ec;
    if (!impl_->readMore(Clock::now() + wait, ec) && ec == asio::error::timed_out) {
      return std::nullopt;
    }
  }
  auto data = impl_->buffer.data();
  std::string out(static_cast<const char*>(data.data()), data.size());
  impl_->buffer.consume(data.size());
  return out;
}

void Conn::shutdownSend() {
  error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
}

void Conn::close() {
  error_code ec;
  impl_->socket.close(ec);
}

std::optional<Response> request(std::uint16_t port, std::string_view raw) {
  Conn c(port);
  if (!c.connected() || !c.send(raw)) return std::nullopt;
  return c.readResponse();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string> completionArgs(std::string schema, std::string model, std::string effort,
                                        std::string promptFile) {
  return {"-p",
          "--input-format",
          "stream-json",
          "--output-format",
          "stream-json",
          "--verbose",
          "--json-schema",
          std::move(schema),
          "--tools",
          "",
          "--strict-mcp-config",
          "--no-session-persistence",
          "--setting-sources",
          "",
          "--disable-slash-commands",
          "--model",
          std::move(model),
          "--effort",
          std::move(effort),
          "--system-prompt-file",
          std::move(promptFile)};
}

std::string bodyWithSchema(std::size_t size) {
  std::string schema = R"({"description":")" + std::string(size - 18, 'x') + R"("})";
  return R"({"system":"s","content":[{"type":"text","text":"hi"}],"model":"sonnet","schema":)" +
         schema + "}";
}

}  // namespace testutil
