// mod_status: the server's figures for people (status.status-url), for
// scripts (the same URL with ?auto, and status.statistics-url) and for
// monitoring systems (status.prometheus-url, the Prometheus text format).
// The server's figures are the sums over its workers; each worker's come
// after them. Conditional blocks limit who may see them.
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "base.h"
#include "corvena_version.h"
#include "module_table.h"
#include "status_board.h"

namespace corvena_httpd {

namespace {

// Serves the server's figures as an HTML table, as plain text for scripts and in the Prometheus
// text format. status_pages compares the request path with the configured URLs, takes one snapshot
// through current and hands it, with a single time, to the builder for that format; page_answer
// wraps the text. The figures table drives the HTML, statistics and Prometheus pages, while
// auto_page writes its names out. A path that matches none of the URLs gets no answer here.
const key_row rows[] = {
    {"status.status-url", key_kind::text},
    {"status.statistics-url", key_kind::text},
    {"status.prometheus-url", key_kind::text},
    {"status.config-url", key_kind::text},
    {"status.enable-sort", key_kind::flag},
};
module_keys keys(rows);

// The index is also the index into counters.answers, and the loops below run over exactly these
// five, so order and number must stay in step with that array.
const char* const classes[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

std::string number(uint64_t n)
{
  return std::to_string(n);
}

long long uptime(const status_figures& f, std::time_t now)
{
  // Gives 0 when no start time is recorded or the clock stands at or before it, so a clock set
  // back never shows a negative uptime.
  return f.started > 0 && now > f.started ? static_cast<long long>(now - f.started) : 0;
}

// Meant for text between tags, where html_page uses it; quotes are left as they are. Each input
// character is looked at once, so the & of an entity just written is not escaped again: "a<b"
// becomes "a&lt;b".
std::string html_escape(const std::string& text)
{
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One row of the figures a page shows: a name for each format and the
// value of a server or a worker.
struct figure
{
  const char* label;       // the HTML page
  const char* statistic;   // status.statistics-url: corvena.<statistic>
  // prometheus_page uses this name twice, after corvena_ for the server and after corvena_worker_
  // for the workers.
  const char* metric;      // Prometheus: corvena_<metric>
  const char* help;
  // Chooses between counter and gauge in the Prometheus TYPE line; the other pages do not look at
  // it.
  bool counter;            // only grows (else a gauge)
  // A plain function pointer, so the lambdas in the table must not capture anything. The same
  // function serves the server's sum and a single worker, as both are status_figures.
  uint64_t (*value)(const status_figures&);
};

// The order here is the order on the pages. A new row appears on the HTML, statistics and
// Prometheus pages by itself, but auto_page needs its own line. The metric names of counters end
// in _total, those of gauges do not.
const figure figures[] = {
    {"Requests", "requests", "requests_total", "Requests answered.", true,
     [](const status_figures& f) { return f.counters.requests; }},
    {"Bytes out", "bytes-out", "sent_bytes_total", "Bytes sent, headers included.", true,
     [](const status_figures& f) { return f.counters.bytes_out; }},
    {"Open connections", "connections", "connections", "Connections open now.", false,
     [](const status_figures& f) { return f.connections; }},
    {"Movie cache entries", "cache.entries", "movie_cache_entries", "Movies held by the movie cache.", false,
     [](const status_figures& f) { return f.cache_entries; }},
    {"Movie cache bytes", "cache.bytes", "movie_cache_bytes", "Bytes held by the movie cache.", false,
     [](const status_figures& f) { return f.cache_bytes; }},
    {"Movie cache hits", "cache.hits", "movie_cache_hits_total", "Requests answered from the movie cache.", true,
     [](const status_figures& f) { return f.counters.cache_hits; }},
    {"Movie cache misses", "cache.misses", "movie_cache_misses_total", "Requests that opened their movie.", true,
     [](const status_figures& f) { return f.counters.cache_misses; }},
    {"Movie cache evictions", "cache.evictions", "movie_cache_evictions_total",
     "Movies released by the movie cache.", true, [](const status_figures& f) { return f.counters.cache_evictions; }},
    {"Segment cache entries", "segment-cache.entries", "segment_cache_entries",
     "Adaptive answers held by the segment cache.", false, [](const status_figures& f) { return f.segment_entries; }},
    {"Segment cache bytes", "segment-cache.bytes", "segment_cache_bytes", "Bytes held by the segment cache.", false,
     [](const status_figures& f) { return f.segment_bytes; }},
    {"Segment cache hits", "segment-cache.hits", "segment_cache_hits_total",
     "Adaptive requests answered from the segment cache.", true,
     [](const status_figures& f) { return f.counters.segment_hits; }},
    {"Segment cache misses", "segment-cache.misses", "segment_cache_misses_total",
     "Adaptive requests whose answer was made.", true,
     [](const status_figures& f) { return f.counters.segment_misses; }},
    {"Segment cache evictions", "segment-cache.evictions", "segment_cache_evictions_total",
     "Answers released by the segment cache.", true,
     [](const status_figures& f) { return f.counters.segment_evictions; }},
};

status_snapshot current(const module_request& request)
{
  // Must come before the read, or the snapshot would lack this worker's latest cache figures.
  status_refresh_cache(request.srv);  // this worker's, as of now
  return status_board_read();
}

std::string html_page(const status_snapshot& s, std::time_t now)
{
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>corvena-httpd status</title>\n"
      "<style>body{font-family:sans-serif}table{border-collapse:collapse}"
      "td,th{border:1px solid #999;padding:2px 8px;text-align:right}th{background:#eee}</style>"
      "</head><body>\n<h1>corvena-httpd " CORVENA_VERSION "</h1>\n";
  page += "<p>Uptime " + std::to_string(uptime(s.server, now)) + " s, " + std::to_string(s.workers.size()) +
          " serving process" + (s.workers.size() == 1 ? "" : "es") + "</p>\n<table>\n<tr><th></th><th>server</th>";
  // The server's column comes first, then the workers in snapshot order. Each row below runs
  // through s.workers in the same way, which keeps the cells under their pid.
  for (const status_figures& w : s.workers) page += "<th>pid " + std::to_string(w.pid) + "</th>";
  page += "</tr>\n<tr><th>Uptime (s)</th><td>" + std::to_string(uptime(s.server, now)) + "</td>";
  for (const status_figures& w : s.workers) page += "<td>" + std::to_string(uptime(w, now)) + "</td>";
  page += "</tr>\n";
  // Uptime and the answer classes have rows of their own around this loop: uptime needs the time
  // as well, and the classes are an array, and neither fits the table's value function.
  for (const figure& f : figures) {
    page += std::string("<tr><th>") + html_escape(f.label) + "</th><td>" + number(f.value(s.server)) + "</td>";
    for (const status_figures& w : s.workers) page += "<td>" + number(f.value(w)) + "</td>";
    page += "</tr>\n";
  }
  for (int c = 0; c < 5; ++c) {
    // The explicit std::string is needed because a literal and classes[c] are both character
    // pointers, which cannot be added.
    page += std::string("<tr><th>Answers ") + classes[c] + "</th><td>" + number(s.server.counters.answers[c]) + "</td>";
    for (const status_figures& w : s.workers) page += "<td>" + number(w.counters.answers[c]) + "</td>";
    page += "</tr>\n";
  }
  page += "</table>\n</body></html>\n";
  return page;
}

// The ?auto form: Apache's and lighttpd's names first, for the scripts
// that read them, then ours.
std::string auto_page(const status_snapshot& s, std::time_t now)
{
  const long long up = uptime(s.server, now);
  std::string page;
  // Scripts look for these exact names, spaces and capitals included, so a changed spelling breaks
  // them. Only the server's sums appear in this form, with no lines for single workers.
  page += "Total Accesses: " + number(s.server.counters.requests) + "\n";
  // Whole division rounds down: 2047 bytes are reported as 1.
  page += "Total kBytes: " + number(s.server.counters.bytes_out / 1024) + "\n";
  page += "Uptime: " + std::to_string(up) + "\n";
  // Counts open connections and not processes; the number of processes is in Workers. IdleServers
  // is a fixed 0.
  page += "BusyServers: " + number(s.server.connections) + "\n";
  page += "IdleServers: 0\n";
  page += "Workers: " + std::to_string(s.workers.size()) + "\n";
  for (int c = 0; c < 5; ++c) page += std::string("Answers") + classes[c] + ": " + number(s.server.counters.answers[c]) + "\n";
  page += "CacheEntries: " + number(s.server.cache_entries) + "\n";
  page += "CacheBytes: " + number(s.server.cache_bytes) + "\n";
  page += "CacheHits: " + number(s.server.counters.cache_hits) + "\n";
  page += "CacheMisses: " + number(s.server.counters.cache_misses) + "\n";
  page += "CacheEvictions: " + number(s.server.counters.cache_evictions) + "\n";
  page += "SegmentCacheEntries: " + number(s.server.segment_entries) + "\n";
  page += "SegmentCacheBytes: " + number(s.server.segment_bytes) + "\n";
  page += "SegmentCacheHits: " + number(s.server.counters.segment_hits) + "\n";
  page += "SegmentCacheMisses: " + number(s.server.counters.segment_misses) + "\n";
  return page;
}

void statistics_lines(std::string& page, const std::string& prefix, const status_figures& f, std::time_t now)
{
  // The prefix already ends in a dot, so a line reads like "corvena.worker.4711.requests: 12".
  page += prefix + "uptime: " + std::to_string(uptime(f, now)) + "\n";
  for (const figure& row : figures) page += prefix + row.statistic + ": " + number(row.value(f)) + "\n";
  for (int c = 0; c < 5; ++c) page += prefix + "answers." + classes[c] + ": " + number(f.counters.answers[c]) + "\n";
}

std::string statistics_page(const status_snapshot& s, std::time_t now)
{
  std::string page;
  statistics_lines(page, "corvena.", s.server, now);
  for (size_t i = 0; i < s.workers.size(); ++i) {
    // The pid is part of the name, so a worker that takes another's place under a new pid reports
    // under new names.
    const std::string prefix = "corvena.worker." + std::to_string(s.workers[i].pid) + ".";
    statistics_lines(page, prefix, s.workers[i], now);
  }
  return page;
}

// The server's series carry no label; each worker's the label worker="pid".
// Summing the worker series of a counter gives less than the server's
// after a restart: the server's keeps what ended workers counted.
std::string prometheus_page(const status_snapshot& s, std::time_t now)
{
  std::string page;
  // Writes the HELP and TYPE lines, which belong once before the samples of a name. Each call must
  // therefore be followed by all the samples of that family before the next family begins.
  auto family = [&](const std::string& name, const char* help, bool counter) {
    page += "# HELP " + name + " " + help + "\n# TYPE " + name + (counter ? " counter\n" : " gauge\n");
  };
  // With empty labels the braces are left out, as in "corvena_workers 4"; otherwise it reads like
  // corvena_worker_requests_total{worker="4711"} 12.
  auto sample = [&](const std::string& name, const std::string& labels, const std::string& value) {
    page += name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
  };
  // A pid is digits only, so the label value needs no escaping.
  auto worker_label = [](const status_figures& w) { return "worker=\"" + std::to_string(w.pid) + "\""; };

  family("corvena_uptime_seconds", "Seconds since the server started.", false);
  sample("corvena_uptime_seconds", "", std::to_string(uptime(s.server, now)));
  family("corvena_workers", "Processes serving now.", false);
  sample("corvena_workers", "", std::to_string(s.workers.size()));
  for (const figure& f : figures) {
    const std::string name = std::string("corvena_") + f.metric;
    family(name, f.help, f.counter);
    sample(name, "", number(f.value(s.server)));
  }
  family("corvena_answers_total", "Answers by status class.", true);
  for (int c = 0; c < 5; ++c)
    sample("corvena_answers_total", std::string("class=\"") + classes[c] + "\"", number(s.server.counters.answers[c]));

  family("corvena_worker_uptime_seconds", "Seconds since the worker started.", false);
  for (const status_figures& w : s.workers) sample("corvena_worker_uptime_seconds", worker_label(w), std::to_string(uptime(w, now)));
  // The figure is the outer loop and the worker the inner one, because the samples of one name
  // must stay together. The workers have names of their own, so that a sum over a server series
  // does not count them a second time. With no workers the family lines stand without samples.
  for (const figure& f : figures) {
    const std::string name = std::string("corvena_worker_") + f.metric;
    family(name, f.help, f.counter);
    for (const status_figures& w : s.workers) sample(name, worker_label(w), number(f.value(w)));
  }
  family("corvena_worker_answers_total", "Answers by status class.", true);
  // Here all samples share one name, so the loops may be nested by worker. The two labels together
  // tell the series apart.
  for (const status_figures& w : s.workers)
    for (int c = 0; c < 5; ++c)
      sample("corvena_worker_answers_total", worker_label(w) + ",class=\"" + classes[c] + "\"",
             number(w.counters.answers[c]));
  return page;
}

module_answer page_answer(std::string body, const char* type)
{
  module_answer answer;
  answer.status = 200;
  // The figures are out of date as soon as they are sent, so no cache may keep them. cache_headers
  // in mod_expire also leaves an answer alone once it has a Cache-Control header.
  answer.headers = {{"Content-Type", type}, {"Cache-Control", "no-store"}};
  answer.body = std::move(body);
  return answer;
}

bool is_url(const module_request& request, const char* key)
{
  const key_value* url = keys.get(request, key);
  // An empty URL turns the page off. The path must match exactly, so "/status/" is not "/status";
  // the query plays no part.
  return url != nullptr && !url->text.empty() && url->text == request.target.path;
}

std::optional<module_answer> status_pages(module_request& request)
{
  // Taken once, so that every uptime on a page is measured against the same moment.
  const std::time_t now = std::time(nullptr);
  // The URLs are tried in this order, so if two keys name the same path the status page wins.
  if (is_url(request, "status.status-url")) {
    const status_snapshot s = current(request);
    // The query must be exactly "auto"; "auto&x=1" gets the HTML page.
    if (request.target.has_query && request.target.query == "auto")
      return page_answer(auto_page(s, now), "text/plain; charset=utf-8");
    return page_answer(html_page(s, now), "text/html; charset=utf-8");
  }
  if (is_url(request, "status.statistics-url"))
    return page_answer(statistics_page(current(request), now), "text/plain; charset=utf-8");
  // The version in the content type is that of the Prometheus text format, and not the server's.
  if (is_url(request, "status.prometheus-url"))
    return page_answer(prometheus_page(current(request), now), "text/plain; version=0.0.4; charset=utf-8");
  return std::nullopt;
}

bool load(server* srv, std::string& error)
{
  if (!keys.load(srv, error))
    return false;
  for (const key_value& v : keys.all("status.config-url")) {
    // An empty value is let through, so a configuration may name the key as long as it sets no
    // URL.
    if (!v.text.empty()) {
      error = v.where + "status.config-url is not supported: the configuration page would show it to clients";
      return false;
    }
  }
  return true;
}

}  // namespace

const provided_module mod_status_module = {
    "mod_status",
    load,
    status_pages,
};

}  // namespace corvena_httpd
