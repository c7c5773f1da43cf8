// Status texts, HTTP dates, entity tags, preconditions and byte ranges:
// the one place these rules are decided, for the server and plug-ins alike.
#include "http_rules.h"

#include <strings.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

using std::string_view;

struct status_row
{
  int status;
  char const* text;
};

// Searched from the top by http_status_text. A code without a row gets its class phrase, so 418
// reads "Client Error" and 207 reads "OK".
status_row const status_texts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {426, "Upgrade Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

// The order is fixed by struct tm: http_date_format indexes these by tm_wday (0 is Sunday) and
// month_names by tm_mon (0 is January). The readers turn a month's index back into 1..12 by adding
// one.
char const* const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
char const* const long_day_names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
char const* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- dates ---------------------------------------------------------------

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day)
{
  // January and February count as months 10 and 11 of the year before, which puts the leap day at
  // the end of the counted year. 1970-01-01 becomes year 1969 with day_of_year 306, so day_of_era
  // is 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  year -= month <= 2;
  // Division truncates towards zero, so a negative year is shifted first to round down. January of
  // year 0 arrives here as -1 and has to land in era -1 with year_of_era 399.
  int64_t const era = (year >= 0 ? year : year - 399) / 400;
  auto const year_of_era = static_cast<unsigned>(year - era * 400);
  // Counted from March, each run of five months has 153 days. (153 * m + 2) / 5 gives the days
  // before month m: 0, 31, 61 and so on.
  unsigned const day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  unsigned const day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

bool leap_year(int year)
{
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(int year, unsigned month)
{
  // The month must be 1..12, because it indexes the table unchecked. http_date_parse tests the
  // month earlier in the same condition for this reason.
  static unsigned const days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// A reader over the date text: each step consumes what it matched.
struct date_reader
{
  // A view into the caller's text. The read functions take the reader by value, so a form that
  // fails halfway leaves the caller's position alone for the next form.
  string_view rest;

  bool literal(string_view text)
  {
    if (rest.substr(0, text.size()) != text)
      return false;
    rest.remove_prefix(text.size());
    return true;
  }

  // One of `names` (ASCII case ignored); its index in `index`.
  template <size_t N>
  bool name(char const* const (&names)[N], int& index)
  {
    for (size_t i = 0; i < N; ++i) {
      size_t const n = std::strlen(names[i]);
      // A name followed by another letter is refused, so "Sun" does not match the start of
      // "Sunday". Setting bit 0x20 folds upper case to lower for that test.
      if (rest.size() >= n && strncasecmp(rest.data(), names[i], n) == 0 &&
          (rest.size() == n || !((rest[n] | 0x20) >= 'a' && (rest[n] | 0x20) <= 'z'))) {
        index = static_cast<int>(i);
        rest.remove_prefix(n);
        return true;
      }
    }
    return false;
  }

  // Takes exactly `count` digits, without sign or blanks. On failure nothing is consumed, but
  // `value` may already hold the digits before the bad character, so it counts only when true is
  // returned.
  bool digits(size_t count, int& value)
  {
    if (rest.size() < count)
      return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
      if (rest[i] < '0' || rest[i] > '9')
        return false;
      value = value * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(count);
    return true;
  }

  // "08:49:37"
  bool time_of_day(int& hour, int& minute, int& second)
  {
    return digits(2, hour) && literal(":") && digits(2, minute) && literal(":") && digits(2, second);
  }
};

struct date_fields
{
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool read_imf_fixdate(date_reader r, date_fields& f)
{
  // The weekday has to be a known name, but its index is not compared with the date.
  int weekday = 0, month = 0;
  if (!(r.name(day_names, weekday) && r.literal(", ") && r.digits(2, f.day) && r.literal(" ") &&
        r.name(month_names, month) && r.literal(" ") && r.digits(4, f.year) && r.literal(" ") &&
        r.time_of_day(f.hour, f.minute, f.second) && r.literal(" GMT") && r.rest.empty()))
    return false;
  f.month = month + 1;
  return true;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool read_rfc850_date(date_reader r, date_fields& f)
{
  int weekday = 0, month = 0;
  if (!(r.name(long_day_names, weekday) && r.literal(", ") && r.digits(2, f.day) && r.literal("-") &&
        r.name(month_names, month) && r.literal("-") && r.digits(2, f.year) && r.literal(" ") &&
        r.time_of_day(f.hour, f.minute, f.second) && r.literal(" GMT") && r.rest.empty()))
    return false;
  f.month = month + 1;
  // Four digits reach 9999 at most, so 10000 and above can only come from this form: "94" is
  // handed on as 10094.
  f.year += 10000;  // marks the two-digit year, resolved by the caller
  return true;
}

// "Sun Nov  6 08:49:37 1994" (the day also as two digits)
bool read_asctime_date(date_reader r, date_fields& f)
{
  int weekday = 0, month = 0;
  if (!(r.name(day_names, weekday) && r.literal(" ") && r.name(month_names, month) && r.literal(" ")))
    return false;
  // One blank after the month is already consumed. A second one means a padded one-digit day ("Nov
  // 6"); otherwise two digits must follow ("Nov 16").
  if (!(r.literal(" ") ? r.digits(1, f.day) : r.digits(2, f.day)))
    return false;
  if (!(r.literal(" ") && r.time_of_day(f.hour, f.minute, f.second) && r.literal(" ") && r.digits(4, f.year) &&
        r.rest.empty()))
    return false;
  f.month = month + 1;
  return true;
}

int year_of(time_t t)
{
  struct tm tm {};
  return gmtime_r(&t, &tm) ? tm.tm_year + 1900 : 1970;
}

string_view trimmed(string_view s)
{
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// ---- request headers -----------------------------------------------------

// The values of every header named `name`, in order.
template <typename Visit>
size_t for_each_header(array const* headers, char const* name, Visit visit)
{
  size_t count = 0;
  size_t const n = std::strlen(name);
  // A null array is treated as one without headers and gives a count of 0.
  for (size_t i = 0; headers && i < headers->used; ++i) {
    data_unset const* du = headers->data[i];
    // The entry's type is tested first because the cast to data_string below is valid only for
    // string entries. Names compare without regard to ASCII case.
    if (du->type != TYPE_STRING || buffer_string_length(du->key) != n || strncasecmp(du->key->ptr, name, n) != 0)
      continue;
    buffer const* value = static_cast<data_string const*>(du)->value;
    ++count;
    // A header with an empty value is still visited and counted, so it is present as far as the
    // callers are concerned. The view points into the header's own buffer and is valid no longer
    // than that buffer.
    visit(string_view(value->used ? value->ptr : "", buffer_string_length(value)));
  }
  return count;
}

// The value of a header that may appear once; false when absent or
// repeated.
bool single_header(array const* headers, char const* name, string_view& value)
{
  // With a repeated header `value` holds the last one although the result is false, so callers
  // must look at the result first.
  return for_each_header(headers, name, [&](string_view v) { value = v; }) == 1;
}

// ---- entity tags -----------------------------------------------------------

struct entity_tag
{
  bool weak = false;
  string_view opaque;  // with its quotes
};

// Reads one entity tag from the front of `s`.
bool read_entity_tag(string_view& s, entity_tag& tag)
{
  // Only an upper-case W marks a weak tag. The prefix is consumed even when no quoted part
  // follows, so `s` is not restored on failure.
  tag.weak = s.size() >= 2 && s[0] == 'W' && s[1] == '/';
  if (tag.weak)
    s.remove_prefix(2);
  if (s.empty() || s.front() != '"')
    return false;
  size_t const close = s.find('"', 1);
  if (close == string_view::npos)
    return false;
  // The quotes stay in the view, so two tags compare with a plain equality of their bytes. There
  // is no escape character: the next quote ends the tag.
  tag.opaque = s.substr(0, close + 1);
  s.remove_prefix(close + 1);
  return true;
}

// The whole validator text must be a single tag. With none, or with text after it, no listed tag
// can match, though "*" still does.
bool parse_own_tag(struct http_validators const* v, entity_tag& ours)
{
  if (!v || !v->etag || v->etag_length == 0)
    return false;
  string_view text(v->etag, v->etag_length);
  return read_entity_tag(text, ours) && text.empty();
}

enum class list_match
{
  none,
  match,
  malformed
};

// Whether an If-Match or If-None-Match list ("*" or entity tags separated
// by commas) holds our tag, compared strongly or weakly.
list_match tag_list_matches(string_view list, struct http_validators const* v, bool strong)
{
  list = trimmed(list);
  // A star matches without a look at the validators, even when `v` is null.
  if (list == "*")
    return list_match::match;
  entity_tag ours;
  bool const have_tag = parse_own_tag(v, ours);
  while (true) {
    // Commas and blanks are skipped in any number, so empty list elements such as in "a",,"b" do
    // no harm.
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ','))
      list.remove_prefix(1);
    if (list.empty())
      return list_match::none;
    entity_tag theirs;
    if (!read_entity_tag(list, theirs))
      return list_match::malformed;
    // W/"a" and "a" match in the weak comparison but not in the strong one, which needs both sides
    // to be strong.
    if (have_tag && theirs.opaque == ours.opaque && (!strong || (!theirs.weak && !ours.weak)))
      return list_match::match;
    list = trimmed(list);
    // After a tag only a comma or the end may follow. A match found earlier in the list has
    // already been returned, so malformed text behind it has no influence.
    if (!list.empty() && list.front() != ',')
      return list_match::malformed;
  }
}

// Every header of the name is one part of the same list.
bool any_header_list_matches(array const* headers, char const* name, struct http_validators const* v, bool strong,
                             size_t& count)
{
  bool matched = false;
  // Each header of the name is visited even after a match, so `count` is the full number. A
  // malformed list counts as present but not as a match.
  count = for_each_header(headers, name, [&](string_view value) {
    if (tag_list_matches(value, v, strong) == list_match::match)
      matched = true;
  });
  return matched;
}

// A date header that may appear once; "; length=N" after the date (sent
// by old browsers) is dropped. False when absent, repeated or no date, or
// later than now: such a header validates nothing.
bool date_header(array const* headers, char const* name, time_t now, time_t& when)
{
  string_view value;
  if (!single_header(headers, name, value))
    return false;
  // Without a semicolon find gives npos, and substr then keeps the whole value.
  value = value.substr(0, value.find(';'));
  return http_date_parse(value.data(), value.size(), now, &when) == 0 && when <= now;
}

// ---- ranges ----------------------------------------------------------------

// Decimal digits only; a value too large for 64 bits saturates, which
// puts it beyond any body.
bool parse_decimal(string_view s, uint64_t& value)
{
  s = trimmed(s);
  if (s.empty())
    return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return false;
    auto const digit = static_cast<uint64_t>(c - '0');
    // The test asks whether value * 10 + digit would exceed UINT64_MAX before computing it. Once
    // saturated the value stays there, while the loop goes on to refuse a later character that is
    // no digit.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return true;
}

struct http_range_part whole_body(uint64_t total)
{
  return {200, 0, total};
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of `total` bytes.
struct http_range_part read_byte_range(string_view value, uint64_t total)
{
  value = trimmed(value);
  constexpr string_view unit = "bytes=";
  if (value.size() < unit.size() || strncasecmp(value.data(), unit.data(), unit.size()) != 0)
    return whole_body(total);
  string_view const set = value.substr(unit.size());
  // The comma is looked for before anything is parsed, so a list of ranges gets the whole body
  // even if one of its parts is malformed.
  if (set.find(',') != string_view::npos)
    return whole_body(total);
  size_t const dash = set.find('-');
  if (dash == string_view::npos)
    return whole_body(total);
  string_view const from = trimmed(set.substr(0, dash));
  string_view const to = trimmed(set.substr(dash + 1));
  struct http_range_part const unsatisfiable = {416, 0, 0};
  if (from.empty()) {
    uint64_t suffix = 0;
    if (!parse_decimal(to, suffix))
      return whole_body(total);
    if (suffix == 0 || total == 0)
      return unsatisfiable;
    // With a total of 100, "bytes=-30" gives first 70 and length 30. A suffix of 200 is longer
    // than the body and gives all 100 bytes, still as a 206.
    uint64_t const first = suffix >= total ? 0 : total - suffix;
    return {206, first, total - first};
  }
  uint64_t first = 0, last = UINT64_MAX;
  // An open end ("bytes=5-") keeps `last` at its maximum. An end before the start ("bytes=5-2") is
  // malformed and gives the whole body, not a 416.
  if (!parse_decimal(from, first) || (!to.empty() && (!parse_decimal(to, last) || last < first)))
    return whole_body(total);
  // This has to come before the end is clamped: it also catches an empty body, for which total - 1
  // would wrap around.
  if (first >= total)
    return unsatisfiable;
  if (last >= total)
    last = total - 1;
  // With a total of 100, "bytes=90-200" has its end clamped to 99 and gives length 10. After the
  // clamp the length cannot exceed the total, so the sum does not overflow.
  return {206, first, last - first + 1};
}

// If-Range: an entity tag matches strongly, a date exactly. Without the
// header the range holds; a repeated or malformed one never does.
bool if_range_holds(array const* headers, struct http_validators const* v)
{
  string_view value;
  size_t const count = for_each_header(headers, "If-Range", [&](string_view text) { value = text; });
  if (count == 0)
    return true;
  if (count > 1)
    return false;
  value = trimmed(value);
  if (!value.empty() && (value.front() == '"' || value.front() == 'W')) {
    entity_tag theirs, ours;
    return read_entity_tag(value, theirs) && value.empty() && !theirs.weak && parse_own_tag(v, ours) && !ours.weak &&
           theirs.opaque == ours.opaque;
  }
  time_t when = 0;
  return v && v->has_mtime && http_date_parse(value.data(), value.size(), time(nullptr), &when) == 0 &&
         when == v->mtime;
}

}  // namespace

extern "C" {

// Returns static text that the caller must not free. Anything outside 100..499 without a row,
// including values below 100, falls through to the last phrase.
char const* http_status_text(int status)
{
  for (status_row const& row : status_texts)
    if (row.status == status)
      return row.text;
  if (status >= 100 && status < 200)
    return "Informational";
  if (status >= 200 && status < 300)
    return "OK";
  if (status >= 300 && status < 400)
    return "Redirection";
  if (status >= 400 && status < 500)
    return "Client Error";
  return "Server Error";
}

size_t http_date_format(time_t t, char* out, size_t size)
{
  if (!out || size == 0)
    return 0;
  // Emptied before the checks, so that a failure leaves a terminated empty string in any buffer of
  // at least one byte.
  out[0] = '\0';
  struct tm tm {};
  // Years are held to 0..9999 because a fifth digit or a sign would break the fixed 29 characters
  // that HTTP_DATE_SIZE allows for.
  if (size < HTTP_DATE_SIZE || !gmtime_r(&t, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999)
    return 0;
  int const n = std::snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[tm.tm_wday % 7], tm.tm_mday,
                              month_names[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}

// Tries the three forms in turn on the same trimmed text. Fields left over from a failed form do
// no harm, since a form that succeeds sets all six. `*out` is written only on success.
int http_date_parse(char const* text, size_t length, time_t now, time_t* out)
{
  if (!text || !out)
    return -1;
  date_reader const reader{trimmed(string_view(text, length))};
  date_fields f;
  if (!read_imf_fixdate(reader, f) && !read_rfc850_date(reader, f) && !read_asctime_date(reader, f))
    return -1;
  if (f.year >= 10000) {
    // A two-digit year: the latest year with those digits that is not more
    // than 50 years ahead.
    int const this_year = year_of(now);
    int year = this_year - this_year % 100 + (f.year - 10000);
    if (year > this_year + 50)
      year -= 100;
    f.year = year;
  }
  // Second 60 is accepted for leap seconds and carries over: 23:59:60 yields the first second of
  // the next day.
  if (f.month < 1 || f.month > 12 || f.day < 1 || static_cast<unsigned>(f.day) > days_in_month(f.year, f.month) ||
      f.hour > 23 || f.minute > 59 || f.second > 60)
    return -1;
  // The sum is in UTC and independent of the local time zone. 6 November 1994 is day 9075, and
  // with 08:49:37 (31777 seconds) the result is 784111777.
  int64_t const days = days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  *out = static_cast<time_t>(days * 86400 + f.hour * 3600 + f.minute * 60 + f.second);
  return 0;
}

int etag_create(buffer* target, struct stat const* st, int flags)
{
  if (!target || !st)
    return -1;
  buffer_reset(target);
  // Matched by index with part_flags, and this order is the order in the text. A further part
  // needs an entry in both arrays, a higher loop bound and a check of the size of `text`.
  uintmax_t const parts[] = {static_cast<uintmax_t>(st->st_ino), static_cast<uintmax_t>(st->st_size),
                             static_cast<uintmax_t>(st->st_mtim.tv_sec)};
  int const part_flags[] = {ETAG_USE_INODE, ETAG_USE_SIZE, ETAG_USE_MTIME};
  char text[96];  // three numbers of 20 digits at most and two dashes
  size_t used = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (!(flags & part_flags[i]))
      continue;
    // The dash is written only behind an earlier number, so leaving out the inode gives
    // "5000-1700000000" without a leading dash.
    if (used)
      text[used++] = '-';
    used = static_cast<size_t>(std::to_chars(text + used, text + sizeof text, parts[i]).ptr - text);
  }
  return used ? buffer_copy_string_len(target, text, used) : 0;
}

// The mere presence of a tag header switches off the date header paired with it, whether or not
// its list matches. An If-None-Match that does not match therefore returns 0 even where
// If-Modified-Since alone would have given 304.
int http_check_preconditions(array const* headers, http_method_t method, struct http_validators const* v, time_t now)
{
  bool const get_or_head = method == HTTP_METHOD_GET || method == HTTP_METHOD_HEAD;
  size_t count = 0;
  // 1. If-Match, strong comparison; else 2. If-Unmodified-Since.
  bool const if_match = any_header_list_matches(headers, "If-Match", v, true, count);
  if (count > 0) {
    if (!if_match)
      return 412;
  } else {
    time_t since = 0;
    // A file changed in the very second named still passes; only a later modification time fails.
    // Without a known modification time the header is ignored.
    if (v && v->has_mtime && date_header(headers, "If-Unmodified-Since", now, since) && v->mtime > since)
      return 412;
  }
  // 3. If-None-Match, weak comparison; else 4. If-Modified-Since.
  bool const if_none_match = any_header_list_matches(headers, "If-None-Match", v, false, count);
  if (count > 0) {
    if (if_none_match)
      return get_or_head ? 304 : 412;
    return 0;
  }
  time_t since = 0;
  // Equal times count as not modified. Methods other than GET and HEAD ignore this header.
  if (get_or_head && v && v->has_mtime && date_header(headers, "If-Modified-Since", now, since) && v->mtime <= since)
    return 304;
  return 0;
}

struct http_range_part http_select_range(array const* headers, http_method_t method, struct http_validators const* v,
                                         uint64_t total)
{
  if (method != HTTP_METHOD_GET && method != HTTP_METHOD_HEAD)
    return whole_body(total);
  string_view range;
  // An absent or repeated Range gives the whole body, and If-Range is consulted only when there is
  // exactly one Range.
  if (!single_header(headers, "Range", range) || !if_range_holds(headers, v))
    return whole_body(total);
  return read_byte_range(range, total);
}

size_t http_content_range(struct http_range_part const* part, uint64_t total, char* out, size_t size)
{
  if (!out || size == 0)
    return 0;
  // Written without printf: this is in every partial answer.
  char text[80];  // "bytes " and three 20-digit numbers with their marks
  size_t n = 0;
  // `n` grows even when the bytes no longer fit, so a single test at the end detects an overflow
  // of `text`.
  auto add = [&](char const* bytes, size_t length) {
    if (n + length <= sizeof text)
      std::memcpy(text + n, bytes, length);
    n += length;
  };
  auto add_number = [&](uint64_t value) {
    char digits[20] = {};
    char const* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    add(digits, static_cast<size_t>(end - digits));
  };
  add("bytes ", 6);
  // A null part or one of length 0 takes the star form, which also keeps first + length - 1 from
  // falling below `first`. First 70 and length 30 of 100 give "bytes 70-99/100".
  if (part && part->status == 206 && part->length > 0) {
    add_number(part->first);
    add("-", 1);
    add_number(part->first + part->length - 1);
  } else {
    add("*", 1);
  }
  add("/", 1);
  add_number(total);
  // `n` must stay below `size` to leave room for the terminating byte. The caller's buffer gets
  // either the whole value or an empty text, never a cut one.
  if (n >= size || n > sizeof text) {
    out[0] = '\0';
    return 0;
  }
  std::memcpy(out, text, n);
  out[n] = '\0';
  return n;
}

}  // extern "C"
