// mod_deflate: static answers of the types deflate.mimetypes lists
// (prefixes such as "text/"), compressed with zlib when the client
// accepts gzip or deflate. Media are never compressed, whatever the list
// says: they are compressed already, and players seek in them by range.
// A compressed answer varies by Accept-Encoding, carries its own entity
// tag ("...-gzip") and is not sent in ranges.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "base.h"
#include "chunk.h"
#include "module_table.h"

namespace corvena_httpd {

namespace {

// Swaps a static file's answer for a compressed copy when configuration, media type, size and the
// client all allow it. load fills keys once and rejects bad encoding names and levels, so
// modules_compress_static can rely on them for each request. That function picks an encoding by
// the client's weights, reads the whole file and packs it in memory, and only then touches the
// write queue and the entity headers. Until that point a failure simply leaves the plain answer in
// place.
const key_row rows[] = {
    {"deflate.mimetypes", key_kind::texts},
    {"deflate.allowed-encodings", key_kind::texts},
    {"deflate.max-compress-size", key_kind::number},  // KiB
    {"deflate.min-compress-size", key_kind::number},  // bytes
    {"deflate.compression-level", key_kind::number},
};
module_keys keys(rows);

constexpr long long default_max_kib = 131072;
constexpr long long default_min_bytes = 256;

const char* const media_prefixes[] = {"video/", "audio/", "image/"};

// A coding name as it appears in headers, with the window size that makes zlib write that format.
// The name is also what goes out in Content-Encoding and in the entity tag.
struct encoding
{
  const char* name;
  int window_bits;  // zlib: 15 + 16 wraps the stream in gzip
};
const encoding encodings[] = {{"gzip", 15 + 16}, {"x-gzip", 15 + 16}, {"deflate", 15}};

const encoding* find_encoding(const std::string& name)
{
  for (const encoding& e : encodings)
    if (strcasecmp(name.c_str(), e.name) == 0)
      return &e;
  return nullptr;
}

std::string header_value(const header_list& headers, const char* name)
{
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name) == 0)
      return value;
  return {};
}

// Returns "" when the header is absent. The type check must come before the cast, since data_unset
// is only the common base of the array's elements.
std::string request_header(const connection* con, const char* name)
{
  const data_unset* du = array_get_element(con->request.headers, name);
  return du && du->type == TYPE_STRING ? text_of_buffer(static_cast<const data_string*>(du)->value) : "";
}

// The weight Accept-Encoding gives a coding (or "*"): 0 when refused or
// absent.
double accepted(const std::string& accept, const std::string& coding)
{
  // -1 means not mentioned, which must stay distinct from an explicit q=0. With "gzip;q=0,
  // *;q=0.5" gzip gets 0 although the star would admit it, while deflate gets 0.5.
  double star = -1, exact = -1;
  size_t start = 0;
  while (start < accept.size()) {
    size_t end = accept.find(',', start);
    if (end == std::string::npos)
      end = accept.size();
    std::string item = accept.substr(start, end - start);
    start = end + 1;
    double weight = 1;
    const size_t semi = item.find(';');
    if (semi != std::string::npos) {
      const size_t q = item.find("q=", semi);
      // strtod stops at the first character that is not part of a number, and gives 0 when there
      // is none, so "gzip;q=" counts as refused.
      if (q != std::string::npos)
        weight = std::strtod(item.c_str() + q + 2, nullptr);
      item = item.substr(0, semi);
    }
    const size_t first = item.find_first_not_of(" \t"), last = item.find_last_not_of(" \t");
    item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
    if (strcasecmp(item.c_str(), coding.c_str()) == 0)
      exact = weight;
    else if (item == "*")
      star = weight;
  }
  return exact >= 0 ? exact : star > 0 ? star : 0;
}

bool compressible_type(const module_request& request, const std::string& type)
{
  // SVG is text, so it is exempt from the "image/" refusal, but it must still match
  // deflate.mimetypes below.
  for (const char* media : media_prefixes)
    if (strncasecmp(type.c_str(), media, std::strlen(media)) == 0 && strcasecmp(type.c_str(), "image/svg+xml") != 0)
      return false;
  const key_value* types = keys.get(request, "deflate.mimetypes");
  if (!types)
    return false;
  // An empty prefix would match every type, so it is skipped.
  for (const std::string& prefix : types->texts)
    if (!prefix.empty() && strncasecmp(type.c_str(), prefix.c_str(), prefix.size()) == 0)
      return true;
  return false;
}

// Succeeds only if all size bytes arrive. A file that shrank after its size was taken gives false,
// and one that grew is cut at size.
bool read_all(const std::string& path, size_t size, std::string& out)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  out.resize(size);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == size;
}

bool compress(const std::string& in, const encoding& how, int level, std::string& out)
{
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, how.window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  // deflateBound gives the worst-case output size for these settings, so one deflate call with
  // Z_FINISH can complete the stream without a loop. The string is then cut to the bytes really
  // written.
  out.resize(deflateBound(&z, in.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

// Removes every header of that name, whatever its case, before adding the new one. An empty value
// therefore just deletes the header.
void replace_header(header_list& headers, const char* name, const std::string& value)
{
  std::erase_if(headers, [&](const auto& h) { return strcasecmp(h.first.c_str(), name) == 0; });
  if (!value.empty())
    headers.emplace_back(name, value);
}

}  // namespace

void modules_compress_static(module_request& request, const physical_file& file, response_plan& plan)
{
  // Other statuses keep their bodies: a 206, for instance, counts its ranges over the uncompressed
  // bytes.
  if (plan.status != 200 || plan.use_error_page || !plan.send_length)
    return;
  // Parameters are cut off before matching: "text/html; charset=utf-8" is tested as "text/html".
  // Without a semicolon, find gives npos and substr keeps the whole value.
  const std::string type = header_value(plan.headers, "Content-Type");
  if (!compressible_type(request, type.substr(0, type.find(';'))))
    return;
  // Added before the client's wishes are known, because the plain answer depends on
  // Accept-Encoding too. A shared cache could otherwise hand the plain copy to everyone.
  plan.headers.emplace_back("Vary", "Accept-Encoding");
  const key_value* allowed = keys.get(request, "deflate.allowed-encodings");
  const std::vector<std::string> offered =
      allowed && !allowed->texts.empty() ? allowed->texts : std::vector<std::string>{"gzip", "deflate"};
  const std::string accept = request_header(request.con, "Accept-Encoding");
  const encoding* chosen = nullptr;
  double best = 0;
  for (const std::string& name : offered) {
    const encoding* e = find_encoding(name);
    const double weight = e ? accepted(accept, name) : 0;
    // The strict comparison settles ties by the order of the offered list, and starting from 0
    // keeps refused codings out. With "gzip, deflate" both weigh 1 and the default list yields
    // gzip.
    if (weight > best) {
      best = weight;
      chosen = e;
    }
  }
  const uint64_t size = static_cast<uint64_t>(file.st.st_size);
  const key_value* max = keys.get(request, "deflate.max-compress-size");
  const key_value* min = keys.get(request, "deflate.min-compress-size");
  // Both limits are inclusive. By default a file of 256 bytes up to 128 MiB (131072 * 1024) is
  // compressed.
  if (!chosen || size > static_cast<uint64_t>(max ? max->number : default_max_kib) * 1024 ||
      size < static_cast<uint64_t>(min ? min->number : default_min_bytes))
    return;
  std::string body, packed;
  const key_value* level = keys.get(request, "deflate.compression-level");
  if (!read_all(file.real_path, size, body) ||
      !compress(body, *chosen, level ? static_cast<int>(level->number) : Z_DEFAULT_COMPRESSION, packed))
    return;  // sent as it is
  // The queue is emptied only now that the packed body exists, so the early returns above leave
  // its contents as they were.
  chunkqueue_reset(request.con->write_queue);
  chunkqueue_append_mem(request.con->write_queue, packed.data(), packed.size());
  replace_header(plan.headers, "Content-Encoding", chosen->name);
  replace_header(plan.headers, "Accept-Ranges", "");
  std::string tag = header_value(plan.headers, "ETag");
  // The suffix goes inside the closing quote: "abc" becomes "abc-gzip". Caches can then tell the
  // compressed bytes from the plain ones.
  if (tag.size() >= 2 && tag.back() == '"')
    replace_header(plan.headers, "ETag", tag.substr(0, tag.size() - 1) + "-" + chosen->name + "\"");
}

namespace {

bool load(server* srv, std::string& error)
{
  if (!keys.load(srv, error))
    return false;
  // Checks the values of every context, so a bad name in a conditional block is reported at load
  // and not at the first request that matches it.
  for (const key_value& names : keys.all("deflate.allowed-encodings")) {
    for (const std::string& name : names.texts) {
      if (!find_encoding(name)) {
        error = names.where + "deflate.allowed-encodings: corvena-httpd compresses with gzip and deflate, not " + name;
        return false;
      }
    }
  }
  for (const key_value& level : keys.all("deflate.compression-level")) {
    if (level.number < 1 || level.number > 9) {
      error = level.where + "deflate.compression-level must be from 1 to 9";
      return false;
    }
  }
  return true;
}

}  // namespace

// Only the load hook is set here. Compression is reached through modules_compress_static, which
// needs the response plan as well as the request.
const provided_module mod_deflate_module = {"mod_deflate", load};

}  // namespace corvena_httpd
