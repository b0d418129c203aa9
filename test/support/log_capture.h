// Captures what the library writes to its error log while an instance is alive. The shared test
// main routes the log callback here before start-up; without a live capture, entries are dropped.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace log_capture {

struct Entry {
  int code;
  std::string message;
};

// The callback the test main installs with TAVRIN_CONFIG_LOG.
void forward(void* arg, int code, const char* message);

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Entry> entries() const;
  // The entry messages joined with "\n", for compact assertions.
  std::string text() const;
  // Number of entries whose message contains `part` (and whose code is `code`, if >= 0).
  int count(const std::string& part, int code = -1) const;
  void clear();

  void add(int code, const char* message);

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  Capture* previous_;
};

}  // namespace log_capture
