/* Keyed, ordered collections of the plug-in interface: configuration
 * values, request and response headers.
 *
 * An array keeps its elements in insertion order in data[0 .. used).
 * Element keys compare without regard to ASCII case (header names); an
 * element of a list such as ( "a", "b" ) has an unset key. The array owns
 * its elements. */
#ifndef CORVENA_HOST_ARRAY_H
#define CORVENA_HOST_ARRAY_H

#include <stddef.h>

#include "buffer.h"

extern "C" {

enum data_type_t
{
  TYPE_UNSET = 0,
  TYPE_STRING = 1,
  TYPE_INTEGER = 2,
  TYPE_ARRAY = 3,
  TYPE_CONFIG = 4
};

struct array;

/* The common part of every element; the concrete records below derive
 * from it, so a data_unset* with type TYPE_STRING is a data_string*, and
 * so on. */
struct data_unset
{
  data_type_t type;
  buffer* key;
  /* Where a configuration value was written ("" and 0 elsewhere). The
   * text is owned by the server and lives as long as it. */
  char const* file;
  unsigned int line;
  /* Set once the host or a plug-in has read this configuration value;
   * values nobody read are refused as unknown keys. */
  int consumed;
};

struct data_string : data_unset
{
  buffer* value;
};

struct data_integer : data_unset
{
  int value;
};

struct data_array : data_unset
{
  array* value;
};

enum config_cond_field_t
{
  COMP_UNSET = 0,
  COMP_HTTP_HOST = 1,           /* $HTTP["host"]: con->uri.authority */
  COMP_HTTP_URL = 2,            /* $HTTP["url"]: con->uri.path */
  COMP_HTTP_USERAGENT = 3,      /* $HTTP["useragent"]: the User-Agent header */
  COMP_HTTP_REFERER = 4,        /* $HTTP["referer"] */
  COMP_HTTP_COOKIE = 5,         /* $HTTP["cookie"] */
  COMP_HTTP_LANGUAGE = 6,       /* $HTTP["language"]: Accept-Language */
  COMP_HTTP_QUERY_STRING = 7,   /* $HTTP["querystring"]: con->uri.query as sent */
  COMP_HTTP_REMOTE_IP = 8,      /* $HTTP["remoteip"]: con->dst_addr_buf */
  COMP_HTTP_REQUEST_METHOD = 9, /* $HTTP["request-method"] */
  COMP_HTTP_SCHEME = 10,        /* $HTTP["scheme"]: con->uri.scheme */
  COMP_HTTP_REQUEST_HEADER = 11, /* $REQUEST_HEADER["name"]: the header comp_key names */
  COMP_SERVER_SOCKET = 12       /* $SERVER["socket"]: con->srv_socket */
};

enum config_cond_op_t
{
  CONFIG_COND_UNSET = 0,   /* the global context, or a plain "else" block */
  CONFIG_COND_EQ = 1,      /* == */
  CONFIG_COND_NE = 2,      /* != */
  CONFIG_COND_MATCH = 3,   /* =~ (Perl-compatible regular expression) */
  CONFIG_COND_NOMATCH = 4, /* !~ */
  CONFIG_COND_PREFIX = 5,  /* =^ */
  CONFIG_COND_SUFFIX = 6   /* =$ */
};

/* One configuration context: the global one (index 0) or a conditional
 * block, in the order written. */
struct data_config : data_unset
{
  /* The key/value pairs written directly in this block. */
  array* value;
  size_t context_ndx;
  /* Index of the enclosing context; -1 for the global context. */
  long parent_ndx;
  /* Index of the previous block of an "else" chain; -1 when none. */
  long prev_ndx;
  config_cond_field_t comp;
  config_cond_op_t cond;
  /* The text compared with; for $SERVER["socket"] its canonical form
   * ("0.0.0.0:80", "[::1]:8080"). */
  buffer* pattern;
  /* The header name of $REQUEST_HEADER["..."]. */
  buffer* comp_key;
  /* Compiled regular expression for =~ and !~ (a config_regex), owned. */
  void* regex;
  /* $HTTP["remoteip"] == / != "address[/bits]": the network in binary
   * (net_family AF_INET or AF_INET6, 0 otherwise) and its prefix length. */
  int net_family;
  unsigned int net_bits;
  unsigned char net_addr[16];
};

struct array
{
  data_unset** data;
  size_t used;
  size_t size;
};

array* array_init(void);
/* A deep copy. */
array* array_init_array(array const* source);
void array_free(array* a);
/* Releases every element, keeping the array. */
void array_reset(array* a);
/* Appends an element (the array takes it over). */
void array_insert_unique(array* a, data_unset* element);
/* The first element whose key equals `key` (ASCII case ignored), or null. */
data_unset* array_get_element(array const* a, char const* key);
/* Removes and releases the elements with that key; returns how many. */
size_t array_remove_element(array* a, char const* key);

data_string* data_string_init(void);
data_integer* data_integer_init(void);
data_array* data_array_init(void);
data_config* data_config_init(void);
/* Releases any element by its type. */
void data_free(data_unset* element);
/* A deep copy of any element. */
data_unset* data_copy(data_unset const* element);

}

#endif
