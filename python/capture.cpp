// The capture of the library's stream text (see capture.h).

#include "capture.h"

#include <atomic>
#include <deque>
#include <iostream>
#include <mutex>
#include <streambuf>

namespace tavorin_python {

namespace {

// What every capturing buffer shares: the kept lines and the verbose switch.
struct Kept {
  std::mutex mutex;
  std::deque<std::string> lines;
  size_t bytes = 0;
  size_t dropped = 0;
  std::atomic<bool> verbose{false};
};

Kept& kept() {
  // Never destroyed: the streams may be written to while the process exits.
  static Kept* k = new Kept();
  return *k;
}

// A buffer without a put area, so that every character written reaches
// xsputn or overflow, where the mutex is taken. Text is collected per stream
// until its line end.
class CaptureBuffer : public std::streambuf {
public:
  explicit CaptureBuffer(std::streambuf* original) : original_(original) {}

protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    take(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    take(&ch, 1);
    return c;
  }
  int sync() override {
    Kept& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (k.verbose && original_) original_->pubsync();
    return 0;
  }

public:
  // Keeps the text still waiting for its line end as a line. Under the mutex.
  void keepPartial(Kept& k) {
    if (partial_.empty()) return;
    keep(k, std::move(partial_));
    partial_.clear();
  }

private:
  void take(const char* s, size_t n) {
    Kept& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (k.verbose && original_) original_->sputn(s, static_cast<std::streamsize>(n));
    for (size_t i = 0; i < n; ++i) {
      if (s[i] == '\n') {
        keep(k, std::move(partial_));
        partial_.clear();
      } else if (partial_.size() < kMaxKeptBytes) {
        partial_.push_back(s[i]);
      }
    }
  }

  // Under the mutex.
  static void keep(Kept& k, std::string line) {
    k.bytes += line.size();
    k.lines.push_back(std::move(line));
    while (k.bytes > kMaxKeptBytes && !k.lines.empty()) {
      k.bytes -= k.lines.front().size();
      k.lines.pop_front();
      ++k.dropped;
    }
  }

  std::streambuf* original_;
  std::string partial_;  // guarded by the shared mutex
};

CaptureBuffer* coutBuffer = nullptr;
CaptureBuffer* cerrBuffer = nullptr;
CaptureBuffer* clogBuffer = nullptr;

}  // namespace

void installCapture() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never deleted, for the same reason as the kept lines.
    coutBuffer = new CaptureBuffer(std::cout.rdbuf());
    cerrBuffer = new CaptureBuffer(std::cerr.rdbuf());
    clogBuffer = new CaptureBuffer(std::clog.rdbuf());
    std::cout.flush();
    std::cout.rdbuf(coutBuffer);
    std::cerr.rdbuf(cerrBuffer);
    std::clog.rdbuf(clogBuffer);
  });
}

std::shared_mutex& streamSwapLock() {
  static std::shared_mutex* lock = new std::shared_mutex();
  return *lock;
}

bool setVerbose(bool on) { return kept().verbose.exchange(on); }

bool verbose() { return kept().verbose; }

std::vector<std::string> takeMessages() {
  Kept& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  for (CaptureBuffer* b : {coutBuffer, cerrBuffer, clogBuffer})
    if (b) b->keepPartial(k);
  std::vector<std::string> out;
  out.reserve(k.lines.size() + 1);
  if (k.dropped > 0)
    out.push_back("(" + std::to_string(k.dropped) + " earlier lines dropped: at most " +
                  std::to_string(kMaxKeptBytes) + " bytes are kept)");
  for (std::string& line : k.lines) out.push_back(std::move(line));
  k.lines.clear();
  k.bytes = 0;
  k.dropped = 0;
  return out;
}

}  // namespace tavorin_python
