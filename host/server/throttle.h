// A token bucket that caps a send rate given in KiB per second.
#pragma once

#include <chrono>
#include <cstddef>

namespace corvena_httpd {

class token_bucket
{
 public:
  using clock = std::chrono::steady_clock;

  // How many of `want` bytes may be sent now at `kbytes_per_second`
  // (0: no limit). When the answer is 0, `wait` tells how long until a
  // useful amount is available.
  size_t allowance(unsigned kbytes_per_second, size_t want, clock::duration& wait);
  void consume(size_t bytes);
  // Forgets the history: the next allowance starts with a small burst.
  void reset() { active_ = false; }

 private:
  double tokens_ = 0;
  clock::time_point last_{};
  bool active_ = false;
};

}  // namespace corvena_httpd
