// Bodies of the host fuzz targets (see host_harness.h).
#include "host_harness.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// clang-format off
#include <utility>  // ahead of Asio 1.74, which needs it
#include <boost/beast/http.hpp>
// clang-format on

#include "base.h"
#include "host.h"
#include "plugin.h"
#include "physical_path.h"
#include "request_path.h"
#include "request_head.h"
#include "response.h"

// Aborts the process when the server's config reading or request handling breaks a checked
// property of its results. The config target parses the input as configuration text on a new
// server and, if it loads, runs one made-up request through the plug-in before freeing everything.
// The request target treats the input as bytes on one connection: a server and document root built
// on first use are shared by later inputs, and requests cut from the bytes go through target
// parsing, config patching, path resolution, the plug-in and response planning in that order.
// Headers, queued chunks and Content-Range are then checked against each other.
extern "C" int mod_corvena_plugin_init(plugin* p);

namespace corvena_fuzz {

namespace {

// Flushes stdout before aborting, because abort need not write out buffered output and what was
// printed earlier would be lost.
[[noreturn]] void host_fail(char const* what)
{
  std::fflush(stdout);
  std::fprintf(stderr, "corvena fuzz invariant violated: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Unlike assert, this stays active when NDEBUG is defined. The do/while wrapper makes it a single
// statement, so it can stand in an unbraced if or loop, and the condition's own source text
// becomes the message.
#define HOST_CHECK(cond)   \
  do {                     \
    if (!(cond))           \
      host_fail(#cond);    \
  } while (0)

// The used count includes the terminating zero, so a buffer holding "abc" has used == 4 and yields
// 3 characters. A null buffer and one with used == 0 both give an empty string; without that test,
// used - 1 would wrap around to a huge length.
std::string text_of(buffer const* b)
{
  return (b != nullptr && b->used != 0) ? std::string(b->ptr, b->used - 1) : std::string();
}

void register_plugin_once()
{
  // The initialiser of a static local runs once per process, so both targets can call this freely
  // and the plug-in is still registered a single time.
  static bool done = [] {
    corvena::host::plugin_register_builtin("corvena", mod_corvena_plugin_init);
    return true;
  }();
  (void)done;
}

// Touches every queued byte and checks that file chunks name ranges that
// exist, inside `root` when it is given.
void check_queue(connection const* con, std::string const& root)
{
  // Being volatile, the sink keeps the compiler from dropping the reads below. They let a memory
  // checker notice queued memory that was freed or is too short.
  volatile unsigned char sink = 0;
  for (chunk const* c = con->write_queue->first; c != nullptr; c = c->next) {
    if (c->type == MEM_CHUNK) {
      if (c->mem != nullptr)
        for (size_t i = 0; i < c->mem->used; ++i)
          sink = sink ^ static_cast<unsigned char>(c->mem->ptr[i]);
      continue;
    }
    HOST_CHECK(c->type == FILE_CHUNK);
    HOST_CHECK(c->file.start >= 0 && c->file.length >= 0);
    std::string name = text_of(c->file.name);
    struct stat st;
    HOST_CHECK(stat(name.c_str(), &st) == 0);
    // Both values were just checked to be non-negative, so the casts keep them intact and the sum
    // cannot wrap in 64 unsigned bits. A chunk may end exactly at the end of the file: start 900
    // and length 100 pass for a file of 1000 bytes.
    HOST_CHECK(static_cast<uint64_t>(c->file.start) + static_cast<uint64_t>(c->file.length) <=
               static_cast<uint64_t>(st.st_size));
    if (!root.empty()) {
      char real[PATH_MAX];
      HOST_CHECK(realpath(name.c_str(), real) != nullptr);
      std::string r = real;
      // A bare prefix match is not enough: with root /tmp/x, the file /tmp/x-other/a also starts
      // with the root. The character after the prefix must therefore be a slash, unless the path
      // is the root itself. Links have been resolved by realpath at this point, so a link leading
      // out of the root fails here.
      HOST_CHECK(r.compare(0, root.size(), root) == 0 && (r.size() == root.size() || r[root.size()] == '/'));
    }
  }
  (void)sink;
}

// Response headers must be single lines: a CR or LF in a name or value
// would split the response.
void check_headers(array const* headers)
{
  for (size_t i = 0; headers != nullptr && i < headers->used; ++i) {
    data_unset const* element = headers->data[i];
    std::string name = text_of(element->key);
    HOST_CHECK(name.find_first_of("\r\n") == std::string::npos);
    // The key is checked for every element, the value only for string elements, since the cast to
    // data_string is valid for no other type.
    if (element->type == TYPE_STRING) {
      std::string value = text_of(static_cast<data_string const*>(element)->value);
      HOST_CHECK(value.find_first_of("\r\n") == std::string::npos);
    }
  }
}

// A partial answer's Content-Range ("bytes first-last/total") must describe
// exactly the queued body.
void check_content_range(std::string const& value, int64_t queued)
{
  unsigned long long first = 0, last = 0, total = 0;
  if (value.compare(0, 8, "bytes */") == 0)
    return;
  HOST_CHECK(std::sscanf(value.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3);
  HOST_CHECK(first <= last && last < total);
  // Both ends of the range are inclusive, hence the + 1: "bytes 100-199/1000" requires exactly 100
  // queued bytes. The check before it ensures first <= last, so the subtraction cannot wrap.
  HOST_CHECK(static_cast<int64_t>(last - first + 1) == queued);
}

// A missing or non-string header gives an empty string. Passed on to check_content_range, that
// fails the sscanf test, so a plug-in answer with status 206 but no Content-Range aborts.
std::string response_header(connection const* con, char const* name)
{
  data_unset const* element = array_get_element(con->response.headers, name);
  if (element == nullptr || element->type != TYPE_STRING)
    return {};
  return text_of(static_cast<data_string const*>(element)->value);
}

// ------------------------------------------------------------------
// The request target's world: a document root with copies of the test
// media, read once per process.

struct world_t
{
  // Set as soon as set-up begins, not when it succeeds; srv tells whether the world can be used.
  bool ready = false;
  std::string root;  // real path
  // Stays null if set-up stops early, in which case request() returns without doing anything. Once
  // created, the server is kept for the life of the process.
  server* srv = nullptr;
};

// Copies in blocks of up to 64 KiB until fread returns 0: 100000 bytes go over as 65536 and then
// 34464. Returns false only if one of the files cannot be opened. The callers ignore the result,
// so a missing fixture just leaves that name absent from the root.
bool copy_file(std::string const& from, std::string const& to)
{
  FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr)
    return false;
  FILE* out = std::fopen(to.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0)
    std::fwrite(buf, 1, n, out);
  std::fclose(in);
  std::fclose(out);
  return true;
}

// The build can define CORVENA_FIXTURES to set the directory. The fallback is relative, so it
// depends on the directory the process is started in.
std::string fixtures_dir()
{
#ifdef CORVENA_FIXTURES
  return CORVENA_FIXTURES;
#else
  return "tests/fixtures";
#endif
}

void write_text(std::string const& path, std::string const& text)
{
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f != nullptr) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

world_t& world()
{
  static world_t w;
  if (w.ready)
    return w;
  // Set before the work so that set-up is tried once. After an early return, later calls hand back
  // the same world with srv still null instead of repeating the attempt for each input.
  w.ready = true;
  char const* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  // The process id in the name keeps fuzzing processes that run side by side from writing into
  // each other's root.
  std::string dir = std::string(base) + "/corvena-fuzz-" + std::to_string(getpid()) + "-root";
  mkdir(dir.c_str(), 0700);
  mkdir((dir + "/dir").c_str(), 0700);
  mkdir((dir + "/private").c_str(), 0700);
  std::string const fx = fixtures_dir();
  copy_file(fx + "/h264_aac_bframes.mp4", dir + "/clip.mp4");
  copy_file(fx + "/h264_baseline.mp4", dir + "/dir/base.mp4");
  copy_file(fx + "/audio_only.m4a", dir + "/audio.m4a");
  copy_file(fx + "/quicktime.mov", dir + "/movie.mov");
  copy_file(fx + "/sample.flv", dir + "/clip.flv");
  copy_file(fx + "/fragmented.mp4", dir + "/frag.mp4");
  copy_file(fx + "/moov_last.mp4", dir + "/private/last.mp4");
  // A fragment index for frag.mp4: fragments at 0, 1, 2 and 3 s.
  {
    unsigned char index[4 * 24];
    for (int i = 0; i < 4; ++i) {
      // Each entry is three 64-bit numbers, 24 bytes in all. The first is the time in units of
      // 10000000 per second; the second runs 1000, 10000, 19000, 28000; the third is 8000
      // throughout.
      uint64_t fields[3] = {uint64_t(i) * 10000000u, 1000u + uint64_t(i) * 9000u, 8000u};
      for (int f = 0; f < 3; ++f)
        for (int b = 0; b < 8; ++b)
          index[i * 24 + f * 8 + b] = static_cast<unsigned char>(fields[f] >> (56 - 8 * b));
    }
    FILE* f = std::fopen((dir + "/frag.mp4.0.rxs").c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(index, 1, sizeof(index), f);
      std::fclose(f);
    }
  }
  write_text(dir + "/dir/index.html", "<p>index</p>\n");
  write_text(dir + "/notes.txt", "plain text\n");
  // Ways out of the root that must stay closed.
  symlink("/etc", (dir + "/etc-link").c_str());
  symlink((fx + "/h264_baseline.mp4").c_str(), (dir + "/outside.mp4").c_str());

  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) == nullptr)
    return w;
  // The root has to be kept in resolved form, because check_queue and handle_one compare it with
  // the output of realpath. If the base directory were itself reached through a link, the
  // unresolved name would match nothing.
  w.root = real;

  register_plugin_once();
  w.srv = corvena::host::server_init();
  // The two conditional blocks give requests something to switch on: the host plain.example turns
  // range requests off, and paths under /private/ set buffer-seconds to 0 instead of 3.
  std::string config = "server.document-root = \"" + w.root +
                       "\"\n"
                       "server.modules = ( \"corvena\" )\n"
                       "index-file.names = ( \"index.html\" )\n"
                       "mimetype.assign = ( \".mp4\" => \"video/mp4\", \".html\" => \"text/html\", "
                       "\".txt\" => \"text/plain\" )\n"
                       "corvena.extensions = ( \".mp4\", \".m4a\", \".mov\", \".flv\" )\n"
                       "corvena.buffer-seconds = 3\n"
                       "corvena.range-requests = \"enable\"\n"
                       "$HTTP[\"host\"] == \"plain.example\" {\n  corvena.range-requests = \"disable\"\n}\n"
                       "$HTTP[\"url\"] =~ \"^/private/\" {\n  corvena.buffer-seconds = 0\n}\n";
  std::string error;
  // The config must be read before the plug-ins are loaded, since it names the modules to load.
  // The || skips loading when reading failed, so the error text printed is that of the first step
  // to fail. This config is fixed, so a failure means broken set-up and not an interesting input.
  if (!corvena::host::config_read_string(w.srv, config, "fuzz.conf", error) ||
      !corvena::host::plugins_load(w.srv, "", error)) {
    std::fprintf(stderr, "request harness: %s\n", error.c_str());
    std::abort();
  }
  // The clock starts from a fixed value instead of the system time, so a run does not depend on
  // when it is started.
  w.srv->cur_ts = 1700000000;
  w.srv->startup_ts = w.srv->cur_ts;
  return w;
}

// Passes the length explicitly because a string_view need not end in a zero byte.
void copy(buffer* b, std::string_view text) { buffer_copy_string_len(b, text.data(), text.size()); }

namespace http = boost::beast::http;

// One request as the server handles it once its header has been read
// (see the session in host/server/network.cpp).
void handle_one(world_t& w, connection* con, http::request<http::empty_body> const& req)
{
  unsigned const version = req.version();
  if (version != 10 && version != 11)
    return;
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    return;
  std::string host;
  int host_count = 0;
  // Counts the Host fields while keeping the last value. HTTP/1.1 needs exactly one; HTTP/1.0 may
  // leave it out, and the host is then the empty string.
  for (auto const& field : req) {
    if (boost::beast::iequals(field.name_string(), "host")) {
      ++host_count;
      host = std::string(field.value());
    }
  }
  if (host_count > 1 || (version == 11 && host_count == 0))
    return;
  // Iterating as unsigned char makes bytes from 0x80 up compare as large values. With a signed
  // char they would be negative and be caught by c <= 0x20.
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\')
      return;

  corvena_httpd::parsed_target target = corvena_httpd::parse_request_target(req.target());
  // These properties are promised only for an accepted target. A rejected one still goes through
  // the request set-up and config patching below and returns after that.
  if (target.status == 0) {
    HOST_CHECK(!target.path.empty() && target.path[0] == '/');
    HOST_CHECK(target.path.find('\0') == std::string::npos);
    HOST_CHECK(target.path.find("/../") == std::string::npos);
    // The search for "/../" misses a path that ends in "/..", so the last three characters are
    // compared separately. The size test keeps size() - 3 from wrapping on shorter paths.
    HOST_CHECK(target.path.size() < 3 || target.path.compare(target.path.size() - 3, 3, "/..") != 0);
  }

  request_t& r = con->request;
  r.http_method = req.method() == http::verb::get ? HTTP_METHOD_GET : HTTP_METHOD_HEAD;
  copy(r.http_method_name, req.method_string());
  buffer_copy_string(r.http_version, version == 10 ? "HTTP/1.0" : "HTTP/1.1");
  copy(r.uri, req.target());
  for (auto const& field : req) {
    data_string* element = data_string_init();
    copy(element->key, field.name_string());
    copy(element->value, field.value());
    array_insert_unique(r.headers, element);
  }
  buffer_copy_string(con->uri.scheme, "http");
  copy(con->uri.authority, host);
  buffer_to_lower(con->uri.authority);
  buffer_copy_string_len(con->uri.path, target.path.data(), target.path.size());
  std::string_view raw = req.target();
  // Without a question mark, find returns npos and substr yields the whole target, so both cases
  // need no branch.
  copy(con->uri.path_raw, raw.substr(0, raw.find('?')));
  if (target.has_query)
    buffer_copy_string_len(con->uri.query, target.query.data(), target.query.size());
  else
    buffer_reset(con->uri.query);
  con->request_start = w.srv->cur_ts;
  // Has to come after the host and path are filled in, because the conditional blocks of the
  // config are chosen by them.
  corvena::host::config_patch_connection(w.srv, con);
  if (target.status != 0)
    return;

  handler_t h = corvena::host::plugins_call_handle_uri_clean(w.srv, con);
  if (h == HANDLER_FINISHED || h == HANDLER_ERROR)
    return;

  // Repeats index-file.names from the config in world(), because resolve_physical is handed the
  // list. The two should be changed together.
  std::vector<std::string> index_names = {"index.html"};
  corvena_httpd::physical_file file = corvena_httpd::resolve_physical(w.root, index_names, target, nullptr, 0);
  if (file.status != 0)
    return;
  {
    char real[PATH_MAX];
    HOST_CHECK(realpath(file.path.c_str(), real) != nullptr);
    std::string resolved = real;
    HOST_CHECK(resolved.compare(0, w.root.size(), w.root) == 0);
  }
  buffer_copy_string(con->physical.doc_root, w.root.c_str());
  buffer_copy_string_len(con->physical.rel_path, target.path.data(), target.path.size());
  buffer_copy_string_len(con->physical.path, file.path.data(), file.path.size());
  h = corvena::host::plugins_call_handle_physical(w.srv, con);
  // Runs whatever the plug-in returned, so headers it set before declining or failing are checked
  // too.
  check_headers(con->response.headers);
  if (h == HANDLER_FINISHED) {
    check_queue(con, w.root);
    corvena_httpd::response_plan plan = corvena_httpd::plan_plugin_response(con);
    HOST_CHECK(plan.status >= 100 && plan.status <= 599);
    for (auto const& [name, value] : plan.headers) {
      HOST_CHECK(name.find_first_of("\r\n") == std::string::npos);
      HOST_CHECK(value.find_first_of("\r\n") == std::string::npos);
    }
    // The queue is checked a second time because plan_plugin_response is given the connection and
    // the queue must still hold valid ranges after it.
    check_queue(con, w.root);
    if (plan.status == 206)
      check_content_range(response_header(con, "Content-Range"), chunkqueue_length(con->write_queue));
  } else if (h == HANDLER_GO_ON) {
    corvena_httpd::response_plan plan = corvena_httpd::plan_static_response(w.srv, con, file, nullptr);
    HOST_CHECK(plan.status >= 100 && plan.status <= 599);
    check_queue(con, w.root);
    if (plan.status == 206) {
      // For a static answer the Content-Range is looked up in the plan's own headers, not in
      // con->response as for the plug-in. Header names are case-insensitive, hence strcasecmp.
      for (auto const& [name, value] : plan.headers)
        if (strcasecmp(name.c_str(), "Content-Range") == 0)
          check_content_range(value, chunkqueue_length(con->write_queue));
    }
  }
  // The once-a-second trigger while the answer is being sent.
  con->bytes_written = chunkqueue_length(con->write_queue) / 2;
  // The server outlives the input, so its clock moves on by one second for each request that gets
  // this far and carries over to later inputs.
  w.srv->cur_ts += 1;
  corvena::host::server_trigger(w.srv);
}

}  // namespace

int config(uint8_t const* data, size_t size)
{
  std::string text(reinterpret_cast<char const*>(data), size);
  // Included files are read from the file system: left out here.
  if (text.find("include") != std::string::npos)
    return 0;
  register_plugin_once();
  server* srv = corvena::host::server_init();
  HOST_CHECK(srv != nullptr);
  std::string error;
  bool ok = corvena::host::config_read_string(srv, text, "fuzz.conf", error);
  if (!ok) {
    // A rejected config must come with a message; failing silently counts as a violation.
    HOST_CHECK(!error.empty());
    corvena::host::server_free(srv);
    return 0;
  }
  // Load only the linked-in plug-in: any other module name would be
  // looked for on disk.
  array const* modules = srv->srvconf.modules;
  // Stays true for an empty or missing module list, so plugins_load is still exercised then. An
  // entry that is not a string is read as an empty name and turns it off.
  bool builtin_only = true;
  for (size_t i = 0; modules != nullptr && i < modules->used; ++i) {
    data_unset const* m = modules->data[i];
    std::string name = m->type == TYPE_STRING ? text_of(static_cast<data_string const*>(m)->value) : "";
    if (name != "corvena" && name != "mod_corvena")
      builtin_only = false;
  }
  if (builtin_only && corvena::host::plugins_load(srv, "", error)) {
    // The clock and the request fields are filled in before config_patch_connection, so that
    // conditions in the fuzzed config have values to be compared with.
    srv->cur_ts = 1700000000;
    connection* con = corvena::host::connection_init(srv);
    con->request.http_method = HTTP_METHOD_GET;
    buffer_copy_string(con->uri.authority, "www.example");
    buffer_copy_string(con->uri.path, "/video/clip.mp4");
    buffer_copy_string(con->uri.query, "start=1");
    buffer_copy_string(con->dst_addr_buf, "192.0.2.7");
    buffer_copy_string(con->srv_socket, "0.0.0.0:80");
    buffer_copy_string(con->uri.scheme, "http");
    buffer_copy_string(con->request.http_method_name, "GET");
    data_string* ua = data_string_init();
    buffer_copy_string(ua->key, "User-Agent");
    buffer_copy_string(ua->value, "fuzz/1.0");
    array_insert_unique(con->request.headers, ua);
    corvena::host::config_patch_connection(srv, con);
    // Reading into a volatile makes the patched settings really be used, so a memory checker can
    // report values that were never set.
    volatile size_t sink = con->conf.kbytes_per_second + con->conf.range_requests;
    (void)sink;
    // A path that does not exist: the plug-in looks it up and gives up.
    buffer_copy_string(con->physical.path, "/nonexistent/corvena-fuzz/clip.mp4");
    corvena::host::plugins_call_handle_physical(srv, con);
    corvena::host::server_trigger(srv);
    corvena::host::connection_close(srv, con);
  }
  // The connection was closed above while its server still existed; freeing the server comes last
  // on this path too.
  corvena::host::server_free(srv);
  return 0;
}

int request(uint8_t const* data, size_t size)
{
  world_t& w = world();
  if (w.srv == nullptr)
    return 0;
  connection* con = corvena::host::connection_init(w.srv);
  HOST_CHECK(con != nullptr);
  con->connection_start = w.srv->cur_ts;
  buffer_copy_string(con->dst_addr_buf, "192.0.2.7");

  // Up to three requests on one kept-alive connection.
  size_t pos = 0;
  // Later requests are looked for where the previous header section ended. Anything that does not
  // parse ends the loop, since the start of a following request would then be unknown.
  for (int n = 0; n < 3 && pos < size; ++n) {
    // The header section found and its line ends made CRLF as the server
    // does (see read_rest_of_header in host/server/network.cpp).
    std::string_view const rest(reinterpret_cast<char const*>(data) + pos, size - pos);
    size_t const skip = corvena_httpd::leading_empty_lines(rest);
    size_t const end = corvena_httpd::request_head_end(rest.substr(skip));
    // The limit counts the skipped empty lines as well as the header section, in the raw bytes
    // before line ends are rewritten.
    if (end == std::string_view::npos || skip + end > 8192)
      break;
    std::string_view const head = rest.substr(skip, end);
    std::string const with_crlf = corvena_httpd::request_head_with_crlf(head);
    // An empty result means no rewritten copy was made, and the original bytes are used. Both
    // strings must outlive the parser call, as text is only a view of one of them.
    std::string_view const text = with_crlf.empty() ? head : std::string_view(with_crlf);
    // Rewriting line ends must not move the end of the header section: the end found in the new
    // text has to be its very last byte.
    HOST_CHECK(corvena_httpd::request_head_end(text) == text.size());
    // Advances by the length in the raw input, not by that of the rewritten text, which can be
    // longer.
    pos += skip + end;
    http::request_parser<http::empty_body> parser;
    // Turning each LF into CRLF can at most double the text, so 8192 raw bytes become no more than
    // 16384. A limit of 8192 would refuse requests that passed the size test above.
    parser.header_limit(2 * 8192);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(text.data(), text.size()), ec);
    if (ec || !parser.is_header_done())
      break;
    // Only requests without a body are handled. A body would sit between this header section and
    // the next and be taken for the start of another request.
    if (parser.chunked() || (parser.content_length() && *parser.content_length() > 0))
      break;
    // The first request uses the connection as connection_init left it; later ones need the
    // previous request's state cleared, while the connection itself is kept.
    if (n != 0)
      corvena::host::connection_reset_request(w.srv, con);
    handle_one(w, con, parser.get());
  }
  corvena::host::connection_close(w.srv, con);
  return 0;
}

}  // namespace corvena_fuzz
