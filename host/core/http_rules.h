/* The HTTP rules shared by the server's own file handler and by plug-ins:
 * status texts, HTTP dates, entity tags, conditional requests (RFC 9110
 * section 13) and byte ranges. These functions only read what they are
 * given and decide; the connection-level helpers of plugin.h apply them to
 * a connection record. */
#ifndef CORVENA_HOST_HTTP_RULES_H
#define CORVENA_HOST_HTTP_RULES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include "array.h"
#include "base.h"
#include "buffer.h"

extern "C" {

/* The reason phrase of a status ("Not Found"); a generic phrase of the
 * status class for codes without one of their own. Never null. */
char const* http_status_text(int status);

/* Bytes of an IMF-fixdate with its terminating byte. */
#define HTTP_DATE_SIZE 30

/* Writes the IMF-fixdate of `t`, such as "Sun, 06 Nov 1994 08:49:37 GMT",
 * into `out` (at least HTTP_DATE_SIZE bytes). Returns its length, or 0
 * (and an empty text) for a time that has no such date. */
size_t http_date_format(time_t t, char* out, size_t size);

/* Reads an HTTP date in any of its three forms: IMF-fixdate, the obsolete
 * RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT", a two-digit year more
 * than 50 years ahead of `now` being taken from the century before) and
 * asctime ("Sun Nov  6 08:49:37 1994"). Blanks around the date are
 * allowed, nothing else. 0 with *out set, or -1. */
int http_date_parse(char const* text, size_t length, time_t now, time_t* out);

/* What the validator text of a file is made of (etag.use-inode,
 * etag.use-mtime, etag.use-size). */
enum etag_flags_t
{
  ETAG_USE_INODE = 1,
  ETAG_USE_MTIME = 2,
  ETAG_USE_SIZE = 4,
  ETAG_USE_ALL = ETAG_USE_INODE | ETAG_USE_MTIME | ETAG_USE_SIZE
};

/* Writes into `target` the validator text of a file: its inode, size and
 * modification time in decimal, those that `flags` choose, joined by '-'
 * ("1234-5000-1700000000" for all three). Unset for flags 0: the file then
 * gets no entity tag. The tag itself is etag_mutate of this text. */
int etag_create(buffer* target, struct stat const* st, int flags);

/* What a response is checked against: its entity tag as sent in ETag
 * (empty: none) and its modification time. */
struct http_validators
{
  char const* etag;
  size_t etag_length;
  time_t mtime;
  int has_mtime;
};

/* Applies the request's preconditions (If-Match, If-Unmodified-Since,
 * If-None-Match, If-Modified-Since, in the order and with the comparisons
 * of RFC 9110 section 13.2.2) from the request header array. Returns 0 to
 * go on, 304 when a GET or HEAD finds the client's copy current, or 412
 * when a precondition fails. A date later than `now` validates nothing;
 * "<date>; length=N" is read as the date. */
int http_check_preconditions(array const* request_headers, http_method_t method, struct http_validators const* v,
                             time_t now);

/* The part of a body of `total` bytes a GET or HEAD asks for with Range.
 * One range of bytes ("bytes=a-b", "bytes=a-", "bytes=-n", the unit in any
 * case, blanks allowed) is served; a list of ranges, another unit or a
 * malformed value get the whole body, and so does a failing If-Range (an
 * entity tag must match strongly, a date must equal the modification
 * time). */
struct http_range_part
{
  int status;      /* 200 whole, 206 a part, 416 no byte of the body */
  uint64_t first;  /* the part's first byte (0 for 200 and 416) */
  uint64_t length; /* its length (total for 200, 0 for 416) */
};
struct http_range_part http_select_range(array const* request_headers, http_method_t method,
                                         struct http_validators const* v, uint64_t total);

/* Writes the Content-Range value of a part: "bytes 0-9/100" for a 206,
 * "bytes " then a star, a slash and the total for a 416. Returns its
 * length (0, and an empty text, when it does not fit). */
size_t http_content_range(struct http_range_part const* part, uint64_t total, char* out, size_t size);
}

#endif
