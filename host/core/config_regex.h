// Regular expressions of the configuration (conditions, rewrite and
// redirect rules), Perl-compatible through PCRE2, as lighttpd reads them.
#ifndef CORVENA_HOST_CONFIG_REGEX_H
#define CORVENA_HOST_CONFIG_REGEX_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvena::host {

class config_regex
{
public:
  // The captures of a match: [0] the whole match, [1..] the groups ("" for
  // a group that took no part).
  using captures = std::vector<std::string>;

  // Compiles `pattern`; null with `error` set to PCRE2's reason and the
  // offset when it cannot.
  static std::unique_ptr<config_regex> compile(std::string const& pattern, std::string& error);

  ~config_regex();
  config_regex(config_regex const&) = delete;
  config_regex& operator=(config_regex const&) = delete;

  // Whether the subject matches, filling `groups` when given. A match that
  // runs past the backtracking limits (a pattern such as "(a+)+$" against
  // a long subject) counts as no match and reports `limit_hit`.
  bool match(std::string_view subject, captures* groups = nullptr, bool* limit_hit = nullptr) const;

  std::string const& pattern() const { return pattern_; }

private:
  config_regex() = default;
  void* code_ = nullptr;  // pcre2_code
  std::string pattern_;
};

// Replaces $0..$9 in `replacement` by the rule's captures and %0..%9 by
// those of the enclosing condition; a '$' or '%' not followed by a digit
// stays as it is. A reference to a group that does not exist becomes
// empty.
// `${name}` is asked of `named` with the output so far (for names such as
// lighttpd's ${qsa}); a name it does not know stays as written.
using config_named_value = std::function<bool(std::string_view name, std::string const& so_far, std::string& value)>;
std::string config_substitute(std::string_view replacement, config_regex::captures const& rule,
                              config_regex::captures const& condition, config_named_value const& named = {});

}  // namespace corvena::host

extern "C" {
/* Releases a config_regex owned by a data_config. */
void config_regex_free(void* regex);
}

#endif
