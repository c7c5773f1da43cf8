#include "throttle.h"

#include <algorithm>

namespace corvena_httpd {

namespace {

// Bytes sent in one go under a limit: about a sixteenth of a second.
double quantum(double rate)
{
  return std::clamp(rate / 16, 1024.0, 65536.0);
}
// At most a quarter of a second may be saved up.
double burst(double rate)
{
  return std::max(rate / 4, quantum(rate));
}

}  // namespace

size_t token_bucket::allowance(unsigned kbytes_per_second, size_t want, clock::duration& wait)
{
  if (kbytes_per_second == 0) {
    active_ = false;
    return want;
  }
  const double rate = kbytes_per_second * 1024.0;
  const clock::time_point now = clock::now();
  if (!active_) {
    active_ = true;
    tokens_ = quantum(rate);
  } else {
    std::chrono::duration<double> elapsed = now - last_;
    tokens_ = std::min(tokens_ + rate * elapsed.count(), burst(rate));
  }
  last_ = now;
  const double needed = std::min(static_cast<double>(want), quantum(rate));
  if (tokens_ >= needed)
    return std::min(want, static_cast<size_t>(tokens_));
  wait = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>((needed - tokens_) / rate));
  if (wait < std::chrono::milliseconds(1))
    wait = std::chrono::milliseconds(1);
  return 0;
}

void token_bucket::consume(size_t bytes)
{
  tokens_ -= static_cast<double>(bytes);
}

}  // namespace corvena_httpd
