/* The plug-in record, the configuration helpers offered to plug-ins, and
 * the host functions a plug-in may call.
 *
 * A plug-in exports `int mod_<name>_plugin_init(plugin* p)`, which fills
 * the record (version PLUGIN_INTERFACE_VERSION, name, hooks) and returns 0.
 * The host then calls init; the object init returns must begin with a
 * size_t, which the host sets to the plug-in's id: its slot in every
 * connection's plugin_ctx. Every hook runs on the server's one thread. */
#ifndef CORVENA_HOST_PLUGIN_H
#define CORVENA_HOST_PLUGIN_H

#include "base.h"
#include "http_rules.h"

extern "C" {

/* 1.4.30: 1 * 65536 + 4 * 256 + 30 */
#define PLUGIN_INTERFACE_VERSION 66590

typedef handler_t (*plugin_server_hook)(server* srv, void* p_d);
typedef handler_t (*plugin_connection_hook)(server* srv, connection* con, void* p_d);

struct plugin
{
  size_t version;
  buffer* name;

  void* (*init)(void);
  plugin_server_hook set_defaults;   /* after init, reads the configuration */
  plugin_server_hook cleanup;        /* at shutdown, releases what init made */
  plugin_server_hook handle_trigger; /* once a second */

  plugin_connection_hook handle_uri_clean;        /* after the URI is parsed */
  plugin_connection_hook handle_physical;         /* after the physical path is set */
  plugin_connection_hook handle_request_done;     /* after the response was sent */
  plugin_connection_hook handle_connection_close; /* before the connection is released */
  plugin_connection_hook connection_reset;        /* before the next request, and at close */

  /* What init returned. */
  void* data;
  /* The dlopen handle (null for a plug-in linked into the host). */
  void* lib;
};

enum config_values_type_t
{
  T_CONFIG_UNSET = 0,
  T_CONFIG_STRING = 1,  /* destination: buffer* */
  T_CONFIG_SHORT = 2,   /* destination: unsigned short, 0 .. 65535 */
  T_CONFIG_INT = 3,     /* destination: unsigned int */
  T_CONFIG_BOOLEAN = 4, /* destination: unsigned short; "enable" 1, "disable" 0 */
  T_CONFIG_ARRAY = 5,   /* destination: array*; the value's elements are appended as copies */
  T_CONFIG_LOCAL = 6,   /* accepted and left to the caller */
  T_CONFIG_DEPRECATED = 7,
  T_CONFIG_UNSUPPORTED = 8
};

enum config_scope_type_t
{
  T_CONFIG_SCOPE_UNSET = 0,
  T_CONFIG_SCOPE_SERVER = 1,    /* global context only */
  T_CONFIG_SCOPE_CONNECTION = 2 /* any context */
};

struct config_values_t
{
  char const* key;
  void* destination;
  config_values_type_t type;
  config_scope_type_t scope;
};

/* Fills the destinations of a table of rows ended by a row with a null
 * key, from one context's values. Keys absent from `values` leave their
 * destinations alone. Returns 0, or -1 after logging "file:line: reason"
 * for a value of the wrong kind or out of range, a server-scope key in a
 * conditional context, or a deprecated or unsupported key. */
int config_insert_values_global(server* srv, array const* values, config_values_t const* table);

/* Non-zero when the context (and each of its enclosing contexts) applies
 * to the connection's current request. Context 0 always applies; an index
 * out of range never does. */
int config_check_cond(server* srv, connection* con, size_t context_ndx);

/* Sets a response header, replacing every header of the same name (ASCII
 * case ignored). A name or value holding CR, LF or NUL is refused: -1 and
 * nothing changes. 0 on success. */
int response_header_overwrite(server* srv, connection* con, char const* key, size_t key_len, char const* value,
                              size_t value_len);
/* Adds a header, keeping others of the same name. Same refusals. */
int response_header_insert(server* srv, connection* con, char const* key, size_t key_len, char const* value,
                           size_t value_len);

/* HANDLER_GO_ON and *entry set to the file's cached status (valid until the
 * end of the current hook; the file is stat()ed on every call), or
 * HANDLER_ERROR with errno set when the file cannot be stat()ed. */
handler_t stat_cache_get_entry(server* srv, connection* con, buffer const* name, stat_cache_entry** entry);

/* Opens the file for reading under the rules the server applies to every
 * file it serves: a regular file that, its links resolved, lies inside the
 * connection's document root. Returns the descriptor (close-on-exec,
 * blocking reads; the caller closes it), or -1 with errno set (EACCES for
 * a file outside the root or no regular file). When `entry` is not null it
 * is set to the file's cached status made from the open file, as
 * stat_cache_get_entry's (its entity tag is that of what the descriptor
 * reads). */
int stat_cache_open_rdonly_fstat(server* srv, connection* con, buffer const* name, stat_cache_entry** entry);

/* Appends a chunk that sends `length` bytes from `offset` of the file open
 * at `fd` (`path` names it in messages), so that an answer is sent from
 * the very file it was made from. The queue keeps its own duplicate of the
 * descriptor, shared by the chunks of the same file; the caller still
 * closes `fd`. Same refusals as http_chunk_append_file, and -1 for a
 * descriptor that cannot be duplicated. */
int http_chunk_append_file_fd(server* srv, connection* con, buffer const* path, int fd, int64_t offset,
                              int64_t length);

/* con->write_queue takes over `fd`, open on the file whose status is `st`:
 * http_chunk_append_file_fd with that descriptor then shares it instead of
 * duplicating it, and it is closed with the answer. 0 on success; on -1
 * the caller still owns fd. */
int http_chunk_adopt_file_fd(server* srv, connection* con, int fd, struct stat const* st);

/* Appends to con->write_queue a chunk that sends `length` bytes of the file
 * from `offset`. -1 for a null or empty path, or a negative offset or
 * length (nothing queued); 0 otherwise (nothing queued for length 0). */
int http_chunk_append_file(server* srv, connection* con, buffer const* path, int64_t offset, int64_t length);
/* Appends a memory chunk holding a copy of the bytes. */
int http_chunk_append_mem(server* srv, connection* con, char const* bytes, size_t length);

/* Writes into `target` the strong entity tag made from the text of
 * `source`: a decimal hash of the text in double quotes, like "1234567".
 * An unset or empty source gives an unset target: no entity tag. */
int etag_mutate(buffer* target, buffer const* source);

/* The HTTP date (IMF-fixdate, GMT) of the time, such as
 * "Sun, 06 Nov 1994 08:49:37 GMT". The buffer belongs to the server and
 * keeps its text at least until the end of the current hook. */
buffer* strftime_cache_get(server* srv, time_t t);

/* Applies the request's preconditions (http_check_preconditions) to the
 * response in con: its entity tag con->physical.etag and the modification
 * time given as the date text `mtime`. When they decide the answer (304
 * for a current copy on GET or HEAD, 412 for a failed precondition): sets
 * con->http_status, drops the queued body and returns HANDLER_FINISHED.
 * Otherwise HANDLER_GO_ON. */
handler_t http_response_handle_cachable(server* srv, connection* con, buffer const* mtime);

/* The content type mimetype.assign gives the path in the connection's
 * merged configuration (longest matching suffix, case-sensitive), or null
 * when none matches. */
buffer const* mimetype_get(connection const* con, buffer const* path);

/* The part of a body of `total` bytes to send for the request in con
 * (http_select_range, with con->physical.etag and the date text `mtime`
 * for If-Range): 200 with the whole body when con->conf.range_requests is
 * off or the request asks for no single range. For 206 and 416 the
 * Content-Range header is set; the caller sets the status. *first and
 * *length receive the part. */
int http_response_select_range(server* srv, connection* con, buffer const* mtime, uint64_t total, uint64_t* first,
                               uint64_t* length);

/* Writes one line "message" to the error log (standard error until the
 * server opens server.errorlog). */
void log_error_write(server* srv, char const* file, unsigned int line, char const* message);

}

#endif
