/*
 * Compiles the configuration's patterns with PCRE2, matches them against request text and expands
 * captures into replacement strings. A compiled pattern is owned by the object that compile()
 * returns; match() runs it under limits shared by every thread and with a match block kept per
 * thread, then copies the captures out. Those copies stay valid after the next match on the same
 * thread, and config_substitute() works from them alone.
 */
#include "config_regex.h"

// Must stand before the include: pcre2.h takes from it which code unit width the unsuffixed names
// mean, here 8, so patterns and subjects are byte strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace corvena::host {

namespace {

// Bounds for one match: a pattern that backtracks badly on a hostile URL
// gives up instead of holding the server's thread.
constexpr uint32_t match_limit = 200000;
constexpr uint32_t depth_limit = 10000;
constexpr uint32_t heap_limit_kib = 4096;
// A pattern is a line of a configuration file, not a program.
constexpr size_t max_pattern_length = 64 * 1024;

struct contexts
{
  pcre2_compile_context* compile = nullptr;
  pcre2_match_context* match = nullptr;
  contexts()
  {
    compile = pcre2_compile_context_create(nullptr);
    pcre2_set_max_pattern_length(compile, max_pattern_length);
    match = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(match, match_limit);
    pcre2_set_depth_limit(match, depth_limit);
    pcre2_set_heap_limit(match, heap_limit_kib);
  }
  ~contexts()
  {
    pcre2_compile_context_free(compile);
    pcre2_match_context_free(match);
  }
};

contexts const& shared_contexts()
{
  // Built once, on the first call from whichever thread, and not changed afterwards, so concurrent
  // matches can share it.
  static contexts const c;
  return c;
}

// One match block per thread, large enough for every group a
// substitution can name ($0..$9) and more.
pcre2_match_data* thread_match_data()
{
  struct holder
  {
    pcre2_match_data* data = pcre2_match_data_create(32, nullptr);
    ~holder() { pcre2_match_data_free(data); }
  };
  thread_local holder h;
  return h.data;
}

void append_group(std::string& out, config_regex::captures const& groups, char digit)
{
  size_t const n = static_cast<size_t>(digit - '0');
  if (n < groups.size())
    out += groups[n];
}

}  // namespace

std::unique_ptr<config_regex> config_regex::compile(std::string const& pattern, std::string& error)
{
  int code = 0;
  PCRE2_SIZE offset = 0;
  // No option bits: matching is case-sensitive and by byte unless the pattern itself says
  // otherwise, as with (?i).
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &code,
                                       &offset, shared_contexts().compile);
  if (!compiled) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    error = reinterpret_cast<char const*>(message);
    error += " at offset " + std::to_string(offset);
    return nullptr;
  }
  std::unique_ptr<config_regex> re(new config_regex);
  re->code_ = compiled;
  re->pattern_ = pattern;
  return re;
}

config_regex::~config_regex()
{
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool config_regex::match(std::string_view subject, captures* groups, bool* limit_hit) const
{
  if (limit_hit)
    *limit_hit = false;
  pcre2_match_data* data = thread_match_data();
  int const rc = pcre2_match(static_cast<pcre2_code const*>(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), 0, 0, data, shared_contexts().match);
  // PCRE2_ERROR_NOMATCH is the ordinary miss; any other negative code, exceeded limits among them,
  // is also flagged in limit_hit. `groups` keeps its former content on both.
  if (rc < 0) {
    if (limit_hit && rc != PCRE2_ERROR_NOMATCH)
      *limit_hit = true;
    return false;
  }
  if (groups) {
    groups->clear();
    // rc is the highest group that took part plus one, so "(a)|(b)" against "a" gives 2 and the
    // list ends before group 2. It is 0 when more pairs were set than the block's 32 can hold; the
    // first 32 are then used.
    uint32_t const pairs = rc == 0 ? pcre2_get_ovector_count(data) : static_cast<uint32_t>(rc);
    PCRE2_SIZE const* ovector = pcre2_get_ovector_pointer(data);
    for (uint32_t i = 0; i < pairs; ++i) {
      PCRE2_SIZE const start = ovector[2 * i], end = ovector[2 * i + 1];
      if (start == PCRE2_UNSET || end < start)
        groups->emplace_back();
      else
        groups->emplace_back(subject.substr(start, end - start));
    }
  }
  return true;
}

std::string config_substitute(std::string_view replacement, config_regex::captures const& rule,
                              config_regex::captures const& condition, config_named_value const& named)
{
  std::string out;
  out.reserve(replacement.size());
  for (size_t i = 0; i < replacement.size(); ++i) {
    char const c = replacement[i];
    if (c == '$' && named && i + 1 < replacement.size() && replacement[i + 1] == '{') {
      size_t const close = replacement.find('}', i + 2);
      std::string value;
      if (close != std::string_view::npos && named(replacement.substr(i + 2, close - i - 2), out, value)) {
        out += value;
        i = close;
        continue;
      }
    }
    bool const reference = (c == '$' || c == '%') && i + 1 < replacement.size() && replacement[i + 1] >= '0' &&
                           replacement[i + 1] <= '9';
    if (!reference) {
      out += c;
      continue;
    }
    // A single digit is read, so "$12" is group 1 followed by a literal 2; the increment steps
    // over that digit.
    append_group(out, c == '$' ? rule : condition, replacement[++i]);
  }
  return out;
}

}  // namespace corvena::host

extern "C" void config_regex_free(void* regex)
{
  delete static_cast<corvena::host::config_regex*>(regex);
}
