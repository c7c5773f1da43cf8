/* The server and connection records of the plug-in interface. */
#ifndef CORVENA_HOST_BASE_H
#define CORVENA_HOST_BASE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include "array.h"
#include "buffer.h"
#include "chunk.h"

extern "C" {

/* What a hook tells the host. */
enum handler_t
{
  HANDLER_UNSET = 0,
  HANDLER_GO_ON = 1,    /* not handled here, or done: go on */
  HANDLER_FINISHED = 2, /* the response is decided */
  HANDLER_COMEBACK = 3,
  HANDLER_WAIT_FOR_EVENT = 4,
  HANDLER_ERROR = 5,
  HANDLER_WAIT_FOR_FD = 6
};

enum http_method_t
{
  HTTP_METHOD_UNSET = 0,
  HTTP_METHOD_GET = 1,
  HTTP_METHOD_HEAD = 2,
  HTTP_METHOD_POST = 3,
  HTTP_METHOD_OTHER = 4
};

/* Settings that a conditional context may change, merged per request by
 * config_patch_connection. The pointers are borrowed from the context that
 * set them; nobody frees them through a connection. */
struct specific_config
{
  buffer* document_root;                   /* server.document-root */
  unsigned short range_requests;           /* server.range-requests (default enable) */
  unsigned short kbytes_per_second;        /* connection.kbytes-per-second, 0: no limit */
  unsigned short global_kbytes_per_second; /* server.kbytes-per-second: all connections
                                              of this context together, 0: no limit */
  array* mimetypes;                        /* mimetype.assign: suffix => type */
  /* The host's index of `mimetypes` by suffix (a table of lighttpd's
   * thousand and more types is not searched entry by entry); null: none. */
  void const* mimetype_index;
  array* index_files;                      /* index-file.names */
  unsigned short etag_flags;               /* what file validators are made of:
                                              ETAG_USE_* of http_rules.h, default all */
};

/* Settings of the global context only. */
struct server_config
{
  buffer* bind;       /* server.bind; unset: every address */
  unsigned short port; /* server.port, default 80 */
  array* modules;     /* server.modules, in load order */
  buffer* module_dir; /* server.module-dir; unset: next to the binary */
  unsigned short max_worker;            /* server.max-worker, default 0 */
  unsigned int max_connections;         /* server.max-connections, default 1024 */
  unsigned int max_read_idle;           /* server.max-read-idle, seconds, default 60 */
  unsigned int max_request_header_time; /* server.max-request-header-time: a request header
                                           arrives whole within it, seconds, default 10 */
  unsigned int max_write_idle;          /* server.max-write-idle, default 360 */
  unsigned int max_keep_alive_idle;     /* server.max-keep-alive-idle, default 5 */
  unsigned int max_keep_alive_requests; /* server.max-keep-alive-requests, default 16 */
  buffer* errorlog;   /* server.errorlog; unset: standard error */
  buffer* accesslog;  /* accesslog.filename; unset: no access log */
  buffer* accesslog_format; /* accesslog.format; unset: Common Log Format */
  buffer* pid_file;   /* server.pid-file; unset: none written */
  buffer* username;   /* server.username: the user to serve as, after binding */
  buffer* groupname;  /* server.groupname; unset: the user's group */
  buffer* chroot;     /* server.chroot: read only to be refused */
  unsigned int graceful_shutdown_timeout; /* server.graceful-shutdown-timeout,
                                             seconds, 0 (default): no limit */
};

/* A cached file status. */
struct stat_cache_entry
{
  buffer* name;
  /* "inode-size-mtime" in decimal (the parts con->conf.etag_flags
   * choose), the raw text from which entity tags are made (see etag_create
   * and etag_mutate); unset when no part is chosen. */
  buffer* etag;
  struct stat st;
  time_t stat_ts;
};

struct request_t
{
  buffer* request_line;
  http_method_t http_method;
  buffer* http_method_name; /* the method as sent */
  buffer* http_version;     /* "HTTP/1.1" */
  buffer* uri;              /* the request target as sent */
  array* headers;           /* data_string elements: name => value */
};

struct request_uri
{
  buffer* scheme;    /* "http" */
  buffer* authority; /* the Host header, lower case */
  buffer* path;      /* decoded path, without the query */
  buffer* path_raw;  /* the path as sent */
  buffer* query;     /* text after '?', unset when there was none */
};

struct physical_t
{
  buffer* path;     /* the file in the file system */
  buffer* doc_root;
  buffer* rel_path;
  buffer* etag;     /* entity tag of the response, set by whoever answers */
};

struct response_t
{
  array* headers; /* data_string elements: name => value */
};

struct connection
{
  int fd;
  time_t connection_start; /* when the connection was accepted, seconds */
  time_t request_start;
  int request_count;
  int keep_alive;

  int http_status;   /* 0 until someone decides it */
  int file_finished; /* 1: write_queue holds the whole body */
  /* Bytes sent for the current request, headers included; reset with the
   * request. */
  int64_t bytes_written;
  int64_t bytes_written_cur_second;

  request_t request;
  request_uri uri;
  physical_t physical;
  response_t response;
  chunkqueue* write_queue;

  specific_config conf;

  /* One slot per loaded plug-in, indexed by the plug-in's id. */
  void** plugin_ctx;

  buffer* dst_addr_buf; /* the client's address as text */
  /* Owned by the network server for its own per-connection state. */
  void* server_ctx;
  /* The listener the connection arrived on, in the canonical form of
   * corvena::host::config_socket::name ("0.0.0.0:80", "[::]:443"); what
   * $SERVER["socket"] compares with. */
  buffer* srv_socket;
};

struct connections
{
  connection** ptr;
  size_t used;
  size_t size;
};

struct plugin;

struct plugins_t
{
  plugin** ptr;
  size_t used;
  size_t size;
};

struct server_private;

struct server
{
  /* data_config elements, index 0 the global context. */
  array* config_context;
  connections* conns;
  time_t cur_ts;     /* now, seconds; kept by the network server */
  time_t startup_ts;
  server_config srvconf;
  plugins_t plugins;
  server_private* priv; /* the host's own state */
};

}

#endif
