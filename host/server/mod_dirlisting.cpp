// mod_dirlisting: a page listing a directory that has no index file, when
// dir-listing.activate (or server.dir-listing) is enabled.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "host.h"
#include "http_util.h"
#include "module_table.h"

namespace corvena_httpd {

namespace {

// Builds an HTML index of a directory in memory and returns it as a 200 answer. list_directory
// first checks the two enabling flags, then has read_entries gather, filter and sort the names,
// and writes one table row for each. Settings come from keys, filled at load and looked up for
// each request, so they can differ by context. If listing is off or the directory cannot be
// opened, it returns no answer and the request goes on without one.
const key_row rows[] = {
    {"dir-listing.activate", key_kind::flag},
    {"server.dir-listing", key_kind::flag},
    {"dir-listing.hide-dotfiles", key_kind::flag},
    {"dir-listing.exclude", key_kind::patterns},
    {"dir-listing.encoding", key_kind::text},
    {"dir-listing.external-css", key_kind::text},
    {"dir-listing.set-footer", key_kind::text},
    {"dir-listing.show-readme", key_kind::flag},
    {"dir-listing.hide-readme-file", key_kind::flag},
    {"dir-listing.show-header", key_kind::flag},
    {"dir-listing.hide-header-file", key_kind::flag},
};
module_keys keys(rows);

// A README.txt or HEADER.txt larger than this is not shown.
constexpr std::streamsize max_text_file = 64 * 1024;

// One row of the listing. The braces zero st until fstatat fills it.
struct entry
{
  std::string name;
  bool directory = false;
  struct stat st
  {
  };
};

// The fallback applies only when the key is not set for this request; an explicit "disable" still
// wins over a fallback of true.
bool flag(const module_request& request, const char* key, bool fallback)
{
  const key_value* v = keys.get(request, key);
  return v ? v->flag : fallback;
}

std::string text(const module_request& request, const char* key)
{
  const key_value* v = keys.get(request, key);
  return v ? v->text : std::string();
}

// Quotes are escaped along with the angle brackets because the results also go inside quoted
// attributes such as href and content.
std::string html_escape(const std::string& in)
{
  std::string out;
  for (char c : in) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out += c;
    }
  }
  return out;
}

// The smallest unit is K: 1536 bytes give "1.5K" and 1048576 give "1.0M". A file of 1 to 102 bytes
// would round down to or near zero, so it is shown as "0.1K", while an empty one stays "0.0K". The
// bound on unit keeps the index within the six letters.
std::string human_size(off_t size)
{
  const char* units = "KMGTPE";
  double value = static_cast<double>(size) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  char out[32];
  std::snprintf(out, sizeof out, "%.1f%c", value < 0.1 && size > 0 ? 0.1 : value, units[unit]);
  return out;
}

// Times are shown in UTC, whatever the server's time zone.
std::string listing_time(time_t t)
{
  struct tm tm
  {
  };
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%b-%d %H:%M:%S", &tm);
  return out;
}

// Patterns are tried on the bare entry name, not on its path, and one match is enough to hide it.
bool excluded(const module_request& request, const std::string& name)
{
  const key_value* patterns = keys.get(request, "dir-listing.exclude");
  if (!patterns)
    return false;
  for (const rule& r : patterns->rules)
    if (r.pattern->match(name))
      return true;
  return false;
}

bool read_entries(const module_request& request, const std::string& directory, std::vector<entry>& out)
{
  DIR* dir = opendir(directory.c_str());
  if (!dir)
    return false;
  // Dotfiles are hidden unless the configuration says otherwise. Hiding README.txt or HEADER.txt
  // drops only its row; the show flags in list_directory decide separately whether its text
  // appears.
  const bool hide_dots = flag(request, "dir-listing.hide-dotfiles", true);
  const bool hide_readme = flag(request, "dir-listing.hide-readme-file", false);
  const bool hide_header = flag(request, "dir-listing.hide-header-file", false);
  while (dirent* d = readdir(dir)) {
    entry e;
    e.name = d->d_name;
    if (e.name == "." || e.name == ".." || (hide_dots && e.name[0] == '.') ||
        (hide_readme && e.name == "README.txt") || (hide_header && e.name == "HEADER.txt") ||
        excluded(request, e.name))
      continue;
    // Flags of 0 follow symbolic links, so a link to a directory is listed as a directory and a
    // link to a file shows the size and time of its target.
    if (fstatat(dirfd(dir), d->d_name, &e.st, 0) != 0)
      continue;  // vanished, or a dangling link
    e.directory = S_ISDIR(e.st.st_mode);
    out.push_back(std::move(e));
  }
  closedir(dir);
  // Directories come before files, and each group is in byte order of names, so "Z" sorts before
  // "a". readdir itself promises no order.
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) {
    return a.directory != b.directory ? a.directory : a.name < b.name;
  });
  return true;
}

// Gives an empty string when the file cannot be opened, so a missing README.txt adds nothing to
// the page. The buffer is sized for the limit first and then cut to the bytes read, or a short
// file would be followed by zero bytes.
std::string text_file_block(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return {};
  std::string body(static_cast<size_t>(max_text_file), '\0');
  in.read(body.data(), max_text_file);
  body.resize(static_cast<size_t>(in.gcount()));
  return "<pre class=\"readme\">" + html_escape(body) + "</pre>\n";
}

std::optional<module_answer> list_directory(module_request& request, const std::string& directory)
{
  if (!flag(request, "dir-listing.activate", false) && !flag(request, "server.dir-listing", false))
    return std::nullopt;
  std::vector<entry> entries;
  if (!read_entries(request, directory, entries))
    return std::nullopt;
  // The heading uses the request's URL path rather than the directory on disk. It is escaped once
  // here, because title is written to the page twice as it stands.
  const std::string path = text_of_buffer(request.con->uri.path);
  const std::string title = "Index of " + html_escape(path);
  const std::string encoding = text(request, "dir-listing.encoding");
  const std::string css = text(request, "dir-listing.external-css");

  std::ostringstream page;
  page << "<!DOCTYPE html>\n<html>\n<head>\n";
  if (!encoding.empty())
    page << "<meta charset=\"" << html_escape(encoding) << "\">\n";
  page << "<title>" << title << "</title>\n";
  if (!css.empty())
    page << "<link rel=\"stylesheet\" type=\"text/css\" href=\"" << html_escape(css) << "\">\n";
  page << "</head>\n<body>\n<h2>" << title << "</h2>\n";
  if (flag(request, "dir-listing.show-header", false))
    page << text_file_block(directory + "/HEADER.txt");
  page << "<table>\n<thead><tr><th>Name</th><th>Last Modified</th><th>Size</th><th>Type</th></tr></thead>\n<tbody>\n";
  page << "<tr><td><a href=\"../\">..</a>/</td><td></td><td>-</td><td>Directory</td></tr>\n";
  for (const entry& e : entries) {
    // "./" keeps a name such as "a:b" from reading as a scheme.
    const std::string href = "./" + encode_path(e.name) + (e.directory ? "/" : "");
    std::string type = "Directory";
    if (!e.directory) {
      // The MIME lookup takes a buffer, so the name is wrapped in a temporary one. type holds its
      // own copy of the result before the buffer is freed.
      buffer* file = buffer_init_string(e.name.c_str());
      const buffer* mime = corvena::host::mimetype_for_path(request.con, file);
      type = buffer_is_empty(mime) ? "application/octet-stream" : text_of_buffer(mime);
      buffer_free(file);
    }
    page << "<tr><td><a href=\"" << html_escape(href) << "\">" << html_escape(e.name) << "</a>"
         << (e.directory ? "/" : "") << "</td><td>" << listing_time(e.st.st_mtim.tv_sec) << "</td><td>"
         << (e.directory ? "-" : human_size(e.st.st_size)) << "</td><td>" << html_escape(type) << "</td></tr>\n";
  }
  page << "</tbody>\n</table>\n";
  if (flag(request, "dir-listing.show-readme", false))
    page << text_file_block(directory + "/README.txt");
  const std::string footer = text(request, "dir-listing.set-footer");
  page << "<div class=\"foot\">" << html_escape(footer.empty() ? "corvena-httpd" : footer) << "</div>\n";
  page << "</body>\n</html>\n";

  module_answer answer;
  answer.status = 200;
  // With an encoding of "utf-8" the header reads "text/html;charset=utf-8", in agreement with the
  // meta tag above.
  answer.headers.emplace_back("Content-Type", encoding.empty() ? "text/html" : "text/html;charset=" + encoding);
  answer.body = page.str();
  return answer;
}

}  // namespace

// The request hook stays null: this module acts only once a request has been resolved to a
// directory.
const provided_module mod_dirlisting_module = {
    "mod_dirlisting",
    [](server* srv, std::string& error) { return keys.load(srv, error); },
    nullptr,
    list_directory,
};

}  // namespace corvena_httpd
