/*
 * Sends each log message to the newest live Capture through one atomic pointer; captures nest like
 * a stack, each putting its predecessor back when it ends.
 */
#include "test/support/log_capture.h"

#include <atomic>

namespace log_capture {
namespace {
std::atomic<Capture*> current{nullptr};
}

void forward(void*, int code, const char* message) {
  Capture* c = current.load();
  if (c != nullptr) c->add(code, message);
}

Capture::Capture() : previous_(current.exchange(this)) {}
// Captures must end in reverse order of construction, or `current` would point at a destroyed one.
Capture::~Capture() { current.store(previous_); }

void Capture::add(int code, const char* message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies the text, so the entry doesn't depend on the caller's buffer.
  entries_.push_back({code, message != nullptr ? message : "(null)"});
}

std::vector<Entry> Capture::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

std::string Capture::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const Entry& e : entries_) {
    if (!out.empty()) out += "\n";
    out += e.message;
  }
  return out;
}

int Capture::count(const std::string& part, int code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const Entry& e : entries_) {
    // An empty `part` matches every message, leaving `code` as the only filter.
    if (e.message.find(part) != std::string::npos && (code < 0 || e.code == code)) n++;
  }
  return n;
}

void Capture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

}  // namespace log_capture
