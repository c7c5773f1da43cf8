// mod_secdownload: signed links that expire, against hot-linking.
//
//   <uri-prefix><token>/<timestamp>/<path>
//
// with the timestamp in 8 hexadecimal digits (seconds since 1970) and the
// token, by secdownload.algorithm:
//   md5          hex MD5 of secret + "/path" + timestamp
//   hmac-sha1    base64url (no padding) HMAC-SHA1 with the secret over
//   hmac-sha256  "/" + timestamp + "/path" (HMAC-SHA256 likewise)
// A good link older (or newer) than secdownload.timeout seconds gets 410,
// any other link under the prefix 403. The file is <document-root>/path;
// the query (a cut's ?start=10) is not signed unless
// secdownload.hash-querystr is enabled.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <ctime>

#include "base.h"
#include "module_table.h"

namespace corvena_httpd {

namespace {

// Checks links that carry a token and a time stamp, and points good ones at a file below a
// separate root. load refuses unknown algorithms, relative roots and empty secrets, and check_link
// builds on that. check_link cuts the raw path into token, stamp and path, has token_for make the
// token again over what signed_path covers, and compares the two before it looks at the age.
// Requests outside the prefix, or without both a root and a secret, pass through unchanged.
const key_row rows[] = {
    {"secdownload.secret", key_kind::text},
    {"secdownload.document-root", key_kind::text},
    {"secdownload.uri-prefix", key_kind::text},
    {"secdownload.timeout", key_kind::number},
    {"secdownload.algorithm", key_kind::text},
    {"secdownload.path-segments", key_kind::number},
    {"secdownload.hash-querystr", key_kind::flag},
};
module_keys keys(rows);

enum class algorithm
{
  md5,
  hmac_sha1,
  hmac_sha256
};

struct algorithm_name
{
  const char* name;
  algorithm kind;
  // Length of the encoded digest: 16 bytes in hex are 32 characters, while 20 and 32 bytes in
  // unpadded base64 are 27 and 43. check_link finds the end of the token by it, so it must agree
  // with what token_for returns.
  size_t token_length;
};

const algorithm_name algorithms[] = {
    {"md5", algorithm::md5, 32},
    {"hmac-sha1", algorithm::hmac_sha1, 27},
    {"hmac-sha256", algorithm::hmac_sha256, 43},
};

const algorithm_name* find_algorithm(const std::string& name)
{
  for (const algorithm_name& a : algorithms)
    if (name == a.name)
      return &a;
  return nullptr;
}

std::string hex(const unsigned char* bytes, size_t n)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string base64url(const unsigned char* bytes, size_t n)
{
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    // Three bytes form 24 bits, which are written as four digits of 6 bits. Bytes past the end
    // count as zero.
    const unsigned v = (bytes[i] << 16) | (i + 1 < n ? bytes[i + 1] << 8 : 0) | (i + 2 < n ? bytes[i + 2] : 0);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    // A last group of one byte writes two digits and one of two bytes writes three, with no
    // padding. So 20 bytes give 6 * 4 + 3 = 27 digits.
    if (i + 1 < n)
      out += digits[(v >> 6) & 63];
    if (i + 2 < n)
      out += digits[v & 63];
  }
  return out;
}

std::string token_for(algorithm kind, const std::string& secret, const std::string& path, const std::string& stamp)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (kind == algorithm::md5) {
    const std::string text = secret + path + stamp;
    // A failed digest gives an empty token. Its length differs from that of the link's token, so
    // check_link refuses the link.
    if (!EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr))
      return {};
    return hex(digest, length);
  }
  const std::string text = "/" + stamp + path;
  const EVP_MD* md = kind == algorithm::hmac_sha1 ? EVP_sha1() : EVP_sha256();
  if (!HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
            text.size(), digest, &length))
    return {};
  return base64url(digest, length);
}

// The signed part of the path: all of it, or its first `segments`
// segments.
std::string signed_path(const std::string& path, long long segments)
{
  // Zero, the value check_link passes when secdownload.path-segments is not set, means that the
  // whole path is signed.
  if (segments <= 0)
    return path;
  size_t at = 0;
  for (long long i = 0; i < segments; ++i) {
    // Starting at at + 1 skips the slash found before, the leading one included. For "/a/b/c.ts"
    // and 2 segments it finds 2, then 4, and the result is "/a/b". A path with fewer slashes is
    // returned whole.
    at = path.find('/', at + 1);
    if (at == std::string::npos)
      return path;
  }
  return path.substr(0, at);
}

module_answer refusal(int status)
{
  module_answer answer;
  answer.status = status;
  return answer;
}

std::optional<module_answer> check_link(module_request& request)
{
  const key_value* root = keys.get(request, "secdownload.document-root");
  const key_value* secret = keys.get(request, "secdownload.secret");
  if (!root || !secret)
    return std::nullopt;
  const key_value* prefix_value = keys.get(request, "secdownload.uri-prefix");
  const std::string prefix = prefix_value ? prefix_value->text : "/";
  const std::string uri = text_of_buffer(request.con->uri.path_raw);
  if (uri.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  const key_value* name = keys.get(request, "secdownload.algorithm");
  // Not null here: load refused names that are not in the table, and the default is in it.
  const algorithm_name* how = find_algorithm(name ? name->text : "md5");

  // <token>/<8 hex digits>/<path>
  const std::string rest = uri.substr(prefix.size());
  const size_t n = how->token_length;
  // The least length is the token, a slash, 8 digits and a slash, which is 32 + 10 = 42 for md5.
  // The size is tested first, so that both index reads stay inside the string.
  if (rest.size() < n + 10 || rest[n] != '/' || rest[n + 9] != '/')
    return refusal(403);
  const std::string token = rest.substr(0, n);
  const std::string stamp = rest.substr(n + 1, 8);
  // Starts at the second slash, so path keeps its leading slash as the signed text needs it.
  const std::string path = rest.substr(n + 9);
  // strtoll below would take a sign or stop early at a foreign character, so the stamp must be all
  // hex digits first.
  if (stamp.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return refusal(403);
  const key_value* segments = keys.get(request, "secdownload.path-segments");
  std::string covered = signed_path(path, segments ? segments->number : 0);
  const key_value* with_query = keys.get(request, "secdownload.hash-querystr");
  // The query is appended after the cut to segments, so it is signed in full even when the path is
  // not.
  if (with_query && with_query->flag && request.target.has_query)
    covered += "?" + request.target.query;
  const std::string expected = token_for(how->kind, secret->text, covered, stamp);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes are compared first.
  // Its running time does not tell where the tokens differ.
  if (expected.size() != token.size() || CRYPTO_memcmp(expected.data(), token.data(), token.size()) != 0)
    return refusal(403);
  const key_value* timeout = keys.get(request, "secdownload.timeout");
  const long long limit = timeout ? timeout->number : 60;
  // Eight hex digits reach at most 4294967295, which fits a long long. With the default limit of
  // 60, a link 60 seconds old passes and one of 61 gets 410. As the token was checked before, a
  // forged link gets 403 whatever its stamp says.
  const long long age = static_cast<long long>(std::time(nullptr)) - std::strtoll(stamp.c_str(), nullptr, 16);
  if (age > limit || age < -limit)
    return refusal(410);

  // The file below secdownload.document-root, its path read like any
  // request path.
  parsed_target inner = parse_request_target(path);
  if (inner.status != 0)
    return refusal(inner.status);
  request.alias_root = root->text;
  // The prefix, token and stamp, up to but not including the slash that begins path. For "/dl/"
  // and md5 that is 4 + 32 + 9 = 45 characters.
  request.alias_prefix = uri.substr(0, prefix.size() + n + 9);
  request.target.path = inner.path;
  request.target.trailing_slash = inner.trailing_slash;
  return std::nullopt;
}

bool load(server* srv, std::string& error)
{
  if (!keys.load(srv, error))
    return false;
  for (const key_value& name : keys.all("secdownload.algorithm")) {
    if (!find_algorithm(name.text)) {
      error = name.where + "secdownload.algorithm must be \"md5\", \"hmac-sha1\" or \"hmac-sha256\"";
      return false;
    }
  }
  for (const key_value& root : keys.all("secdownload.document-root")) {
    // The test for empty comes first because front() needs at least one character.
    if (root.text.empty() || root.text.front() != '/') {
      error = root.where + "secdownload.document-root must be an absolute path";
      return false;
    }
  }
  for (const key_value& secret : keys.all("secdownload.secret")) {
    if (secret.text.empty()) {
      error = secret.where + "secdownload.secret must not be empty";
      return false;
    }
  }
  return true;
}

}  // namespace

const provided_module mod_secdownload_module = {"mod_secdownload", load, check_link};

}  // namespace corvena_httpd
