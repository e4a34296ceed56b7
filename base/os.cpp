#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

#include "base/os.h"

namespace base {

std::string newFileName(std::string_view prefix, std::string_view suffix) {
  // Seeded once: drawing from the hardware source costs tens of microseconds a time on a
  // virtual machine. The clock joins the seed where that source is weak (older MinGW runtimes
  // gave the same numbers in every process).
  static std::mutex mu;
  static std::mt19937 rng = [] {
    std::random_device rd;
    auto now = std::chrono::high_resolution_clock::now().time_since_epoch().count();
    std::seed_seq seq{rd(), rd(), static_cast<unsigned>(now), static_cast<unsigned>(now >> 32)};
    return std::mt19937(seq);
  }();
  std::uint32_t number = 0;
  {
    std::lock_guard lock(mu);
    number = static_cast<std::uint32_t>(rng());
  }
  std::string name(prefix);
  name += std::to_string(number);
  name += suffix;
  return name;
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = -1;
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

HeldFile::~HeldFile() { release(); }

}  // namespace base
