// The configuration file: lighttpd 1.4 syntax, read into one context per
// block (index 0 is the global context), each holding the key/value pairs
// written directly in it.
#include <arpa/inet.h>
#include <glob.h>
#include <sys/wait.h>
#include <unistd.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "host.h"
#include "host_private.h"
#include "config_regex.h"
#include "ip_network.h"

namespace {

using corvena::host::detail::config_location;

struct data_deleter
{
  void operator()(data_unset* d) const { data_free(d); }
};
using value_ptr = std::unique_ptr<data_unset, data_deleter>;

enum class tok
{
  end,
  string,
  integer,
  name,
  cond,      // $HTTP
  assign,    // =
  append,    // +=
  replace,   // :=
  eq,        // ==
  ne,        // !=
  match,     // =~
  nomatch,   // !~
  prefix,    // =^
  suffix,    // =$
  arrow,     // =>
  plus,      // +
  lparen,
  rparen,
  lbrace,
  rbrace,
  lbracket,
  rbracket,
  comma
};

// `text` holds a string with its escapes resolved, a condition name without its '$', or the
// characters as written; `number` is set for integers alone. `line` is where the token starts.
struct token
{
  tok kind = tok::end;
  std::string text;
  long long number = 0;
  unsigned int line = 0;
};

bool is_name_start(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}


// Dots and hyphens continue a name, so server.document-root is one token; the price is that a
// digit run touching one of them is refused by scan_integer.
bool is_name_char(char c)
{
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Splits one text into tokens with one token of lookahead. file_ is borrowed, and the parser
// copies the pointer into the values it stores, so the name must outlive both the lexer and those
// values.
class lexer
{
public:
  lexer(std::string text, char const* file) : text_(std::move(text)), file_(file) {}

  char const* file() const { return file_; }
  unsigned int line() const { return line_; }

  // Reads the next token; false with `error` set on bad input.
  bool next(token& t, std::string& error)
  {
    if (has_peeked_) {
      has_peeked_ = false;
      t = peeked_;
      return true;
    }
    return scan(t, error);
  }

  // Scans ahead once and keeps the result until next() takes it, so repeated peeks give the same
  // token. After a peek that succeeded, next() cannot fail, which is why callers ignore its result
  // there.
  bool peek(token& t, std::string& error)
  {
    if (!has_peeked_) {
      if (!scan(peeked_, error))
        return false;
      has_peeked_ = true;
    }
    t = peeked_;
    return true;
  }

  std::string where(unsigned int line) const { return std::string(file_) + ":" + std::to_string(line) + ": "; }

private:
  bool fail(std::string& error, std::string const& reason) const
  {
    error = where(line_) + reason;
    return false;
  }

  // Newlines are counted here and nowhere else, which holds because no token can span lines. A
  // comment stops before its newline so that the next turn counts it.
  void skip_blank()
  {
    while (pos_ < text_.size()) {
      char const c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n')
          ++pos_;
      } else {
        return;
      }
    }
  }

  char at(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  bool scan(token& t, std::string& error)
  {
    skip_blank();
    t = token{};
    t.line = line_;
    if (pos_ >= text_.size()) {
      t.kind = tok::end;
      return true;
    }
    char const c = text_[pos_];
    char const d = at(pos_ + 1);
    if (c == '"')
      return scan_string(t, error);
    if (c >= '0' && c <= '9')
      return scan_integer(t, error);
    if (is_name_start(c)) {
      size_t const start = pos_;
      while (pos_ < text_.size() && is_name_char(text_[pos_]))
        ++pos_;
      t.kind = tok::name;
      t.text = text_.substr(start, pos_ - start);
      return true;
    }
    if (c == '$') {
      // Digits, dots and hyphens end the name here, unlike in an ordinary name: $HTTP["url"] gives
      // HTTP and stops at the bracket.
      size_t const start = ++pos_;
      while (pos_ < text_.size() && is_name_start(text_[pos_]))
        ++pos_;
      if (pos_ == start)
        return fail(error, "'$' must be followed by a condition name such as $HTTP");
      t.kind = tok::cond;
      t.text = text_.substr(start, pos_ - start);
      return true;
    }
    struct two
    {
      char a, b;
      tok kind;
    };
    // Pairs are tried before single characters; otherwise "=~" would come out as an assign
    // followed by an unexpected '~'.
    static two const pairs[] = {{'=', '=', tok::eq},     {'=', '~', tok::match},   {'=', '>', tok::arrow},
                                {'!', '=', tok::ne},     {'!', '~', tok::nomatch}, {'+', '=', tok::append},
                                {':', '=', tok::replace}, {'=', '^', tok::prefix},  {'=', '$', tok::suffix}};
    for (two const& p : pairs) {
      if (c == p.a && d == p.b) {
        pos_ += 2;
        t.kind = p.kind;
        t.text = std::string{p.a, p.b};
        return true;
      }
    }
    struct one
    {
      char a;
      tok kind;
    };
    static one const singles[] = {{'=', tok::assign}, {'+', tok::plus},     {'(', tok::lparen},
                                  {')', tok::rparen}, {'{', tok::lbrace},   {'}', tok::rbrace},
                                  {'[', tok::lbracket}, {']', tok::rbracket}, {',', tok::comma}};
    for (one const& s : singles) {
      if (c == s.a) {
        ++pos_;
        t.kind = s.kind;
        t.text = std::string(1, c);
        return true;
      }
    }
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      return fail(error, "unexpected character (code " + std::to_string(static_cast<unsigned char>(c)) + ")");
    return fail(error, std::string("unexpected character '") + c + "'");
  }

  // "..." where \" and \\ stand for themselves; any other backslash is
  // kept, so that regular expressions read as written.
  bool scan_string(token& t, std::string& error)
  {
    ++pos_;
    std::string value;
    while (true) {
      if (pos_ >= text_.size() || text_[pos_] == '\n')
        return fail(error, "unterminated string");
      char const c = text_[pos_++];
      if (c == '"')
        break;
      // The pair is taken in one step, so in "a\\" the second backslash cannot escape the closing
      // quote. "\.php$" keeps its backslash and reaches the regular expression unchanged.
      if (c == '\\' && (at(pos_) == '"' || at(pos_) == '\\')) {
        value += text_[pos_++];
        continue;
      }
      value += c;
    }
    t.kind = tok::string;
    t.text = std::move(value);
    return true;
  }

  bool scan_integer(token& t, std::string& error)
  {
    size_t const start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
      ++pos_;
    // Catches 10.0 or 8k, which would otherwise fall apart into a number and a stray token; an
    // address has to be quoted.
    if (pos_ < text_.size() && is_name_char(text_[pos_]))
      return fail(error, "bad number '" + text_.substr(start, pos_ + 1 - start) + "'");
    t.text = text_.substr(start, pos_ - start);
    // strtoll sets errno on overflow but does not clear it on success, hence the reset. INT_MAX is
    // the bound because a data_integer holds an int: 2147483647 passes, 2147483648 does not.
    errno = 0;
    long long const n = std::strtoll(t.text.c_str(), nullptr, 10);
    if (errno == ERANGE || n > INT_MAX)
      return fail(error, "number " + t.text + " is too large");
    t.kind = tok::integer;
    t.number = n;
    return true;
  }

  std::string text_;
  char const* file_;
  size_t pos_ = 0;
  unsigned int line_ = 1;
  bool has_peeked_ = false;
  token peeked_;
};

char const* type_name(data_type_t type)
{
  switch (type) {
  case TYPE_STRING:
    return "a string";
  case TYPE_INTEGER:
    return "a number";
  case TYPE_ARRAY:
    return "a list";
  default:
    return "a block";
  }
}

data_config* context_at(server* srv, size_t i)
{
  return static_cast<data_config*>(srv->config_context->data[i]);
}

data_unset* find_exact(array const* a, std::string const& key)
{
  for (size_t i = 0; i < a->used; ++i)
    if (buffer_is_equal_string(a->data[i]->key, key.data(), key.size()))
      return a->data[i];
  return nullptr;
}

// Frees the entries with the key and closes the gaps in one pass, keeping the order: b, a, c
// without a becomes b, c with `used` 2. Pointers to a removed entry are dead afterwards.
void remove_exact(array* a, std::string const& key)
{
  size_t kept = 0;
  for (size_t i = 0; i < a->used; ++i) {
    if (buffer_is_equal_string(a->data[i]->key, key.data(), key.size()))
      data_free(a->data[i]);
    else
      a->data[kept++] = a->data[i];
  }
  a->used = kept;
}

// The fields a condition can test, by lighttpd's names.
struct cond_field
{
  char const* group;  // after '$'
  char const* name;   // in the brackets; null: any header name
  config_cond_field_t comp;
};

cond_field const cond_fields[] = {
    {"HTTP", "host", COMP_HTTP_HOST},
    {"HTTP", "url", COMP_HTTP_URL},
    {"HTTP", "useragent", COMP_HTTP_USERAGENT},
    {"HTTP", "user-agent", COMP_HTTP_USERAGENT},
    {"HTTP", "referer", COMP_HTTP_REFERER},
    {"HTTP", "cookie", COMP_HTTP_COOKIE},
    {"HTTP", "language", COMP_HTTP_LANGUAGE},
    {"HTTP", "querystring", COMP_HTTP_QUERY_STRING},
    {"HTTP", "query-string", COMP_HTTP_QUERY_STRING},
    {"HTTP", "remoteip", COMP_HTTP_REMOTE_IP},
    {"HTTP", "remote-ip", COMP_HTTP_REMOTE_IP},
    {"HTTP", "request-method", COMP_HTTP_REQUEST_METHOD},
    {"HTTP", "scheme", COMP_HTTP_SCHEME},
    {"REQUEST_HEADER", nullptr, COMP_HTTP_REQUEST_HEADER},
    {"SERVER", "socket", COMP_SERVER_SOCKET},
};

// A row with a null name takes whatever name is asked for, so $REQUEST_HEADER accepts any field;
// condition() then checks that it can be a header name.
cond_field const* find_cond_field(std::string const& group, std::string const& name)
{
  for (cond_field const& f : cond_fields)
    if (group == f.group && (!f.name || name == f.name))
      return &f;
  return nullptr;
}

bool find_cond_group(std::string const& group)
{
  for (cond_field const& f : cond_fields)
    if (group == f.group)
      return true;
  return false;
}

struct cond_operator
{
  tok kind;
  config_cond_op_t cond;
};

cond_operator const cond_operators[] = {
    {tok::eq, CONFIG_COND_EQ},       {tok::ne, CONFIG_COND_NE},         {tok::match, CONFIG_COND_MATCH},
    {tok::nomatch, CONFIG_COND_NOMATCH}, {tok::prefix, CONFIG_COND_PREFIX}, {tok::suffix, CONFIG_COND_SUFFIX},
};

cond_operator const* find_cond_operator(tok kind)
{
  for (cond_operator const& o : cond_operators)
    if (o.kind == kind)
      return &o;
  return nullptr;
}

// A recursive-descent parser that writes straight into the server's contexts as it reads.
// Variables live in vars_, one array per context under the same index, apart from the
// configuration keys, so they are gone after parsing and are not reported as unknown keys. A
// method that fails returns false with error_ set; contexts and keys stored until then stay in
// srv.
class parser
{
public:
  parser(server* srv, std::string& error) : srv_(srv), error_(error) {}
  ~parser()
  {
    for (array* a : vars_)
      array_free(a);
  }
  parser(parser const&) = delete;
  parser& operator=(parser const&) = delete;

  // Entry point for the main text, which fills context 0. dir_ keeps its directory, so a relative
  // include in an included file is still resolved from the main file: "conf/main.conf" gives
  // "conf/", and "main.conf" gives "", the working directory.
  bool parse_text(std::string const& text, std::string const& name, int depth)
  {
    if (depth > 16) {
      error_ = name + ":1: includes nested too deeply";
      return false;
    }
    srv_->priv->file_names.push_back(name);
    lexer lex(text, srv_->priv->file_names.back().c_str());
    // vars_[0] must exist before the predefined variables go into it. As they are set before the
    // first statement, var.CWD = "/x" in the file is a duplicate key, while := replaces it.
    ensure_vars(0);
    predefine_variables();
    size_t const slash = name.rfind('/');
    dir_ = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    return statements(lex, 0, depth, true);
  }

private:
  // var.CWD (the working directory) and var.PID (the server's process).
  void predefine_variables()
  {
    char cwd[PATH_MAX];
    data_string* dir = data_string_init();
    buffer_copy_string(dir->key, "var.CWD");
    buffer_copy_string(dir->value, getcwd(cwd, sizeof cwd) ? cwd : "");
    array_insert_unique(vars_[0], dir);
    data_integer* pid = data_integer_init();
    buffer_copy_string(pid->key, "var.PID");
    pid->value = static_cast<int>(getpid());
    array_insert_unique(vars_[0], pid);
  }

  bool fail(lexer const& lex, unsigned int line, std::string const& reason)
  {
    error_ = lex.where(line) + reason;
    return false;
  }

  // Called for each new context before its statements are read, since assignment() and lookup()
  // index vars_ by context without a check.
  void ensure_vars(size_t ctx)
  {
    while (vars_.size() <= ctx)
      vars_.push_back(array_init());
  }

  bool expect(lexer& lex, tok kind, char const* what, token& t)
  {
    if (!lex.next(t, error_))
      return false;
    if (t.kind != kind)
      return fail(lex, t.line, std::string("expected ") + what + describe(t));
    return true;
  }

  static std::string describe(token const& t)
  {
    if (t.kind == tok::end)
      return " before the end of the file";
    if (t.kind == tok::string)
      return ", found \"" + t.text + "\"";
    return ", found '" + (t.kind == tok::cond ? "$" + t.text : t.text) + "'";
  }

  // Statements up to the end of the file (top) or the closing brace.
  bool statements(lexer& lex, size_t ctx, int depth, bool top)
  {
    // Statements need no separator: one ends where its grammar ends, and the next token starts
    // another. Newlines do not reach the parser.
    while (true) {
      token t;
      if (!lex.next(t, error_))
        return false;
      switch (t.kind) {
      case tok::end:
        if (!top)
          return fail(lex, t.line, "missing '}' before the end of the file");
        return true;
      case tok::rbrace:
        // Each included text is read as a top level, so it cannot close a block opened by the file
        // that includes it, nor leave one of its own open.
        if (top)
          return fail(lex, t.line, "'}' without a block to close");
        return true;
      case tok::cond:
        if (!condition_chain(lex, ctx, t, depth))
          return false;
        break;
      case tok::name:
        if (!keyword_or_assignment(lex, ctx, t, depth))
          return false;
        break;
      default:
        return fail(lex, t.line, "expected a key or a condition" + describe(t));
      }
    }
  }

  // The statements that begin with a word of their own.
  bool keyword_or_assignment(lexer& lex, size_t ctx, token const& t, int depth)
  {
    using handler = bool (parser::*)(lexer&, size_t, token const&, int);
    struct keyword
    {
      char const* word;
      handler run;
    };
    static keyword const keywords[] = {
        {"include", &parser::include},
        {"include_shell", &parser::include_shell},
        {"global", &parser::global_block},
        {"else", &parser::stray_else},
        {"elseif", &parser::stray_else},
    };
    for (keyword const& k : keywords)
      if (t.text == k.word)
        return (this->*k.run)(lex, ctx, t, depth);
    return assignment(lex, ctx, t);
  }

  bool stray_else(lexer& lex, size_t, token const& t, int)
  {
    return fail(lex, t.line, "'" + t.text + "' without a condition block before it");
  }

  // global { ... }: keys for the global context from anywhere, such as a
  // file included inside a condition.
  bool global_block(lexer& lex, size_t, token const& t, int depth)
  {
    token brace;
    if (!expect(lex, tok::lbrace, "'{' after global", brace) || !enter_nested(lex, t.line))
      return false;
    // Context 0 replaces the enclosing one, so the conditions around the block have no effect on
    // its keys, and names in it are looked up in the global context.
    bool const ok = statements(lex, 0, depth, false);
    --nesting_;
    return ok;
  }

  // The argument is a full expression, so include var.dir + "/a.conf" works. An empty result is
  // refused, which lets include() look at the first character.
  bool file_name_argument(lexer& lex, size_t ctx, token const& at, std::string& name)
  {
    value_ptr v;
    if (!expression(lex, ctx, v))
      return false;
    if (v->type != TYPE_STRING || buffer_is_empty(static_cast<data_string*>(v.get())->value))
      return fail(lex, at.line, at.text + " needs a " + (at.text == "include" ? "file name" : "command"));
    name = static_cast<data_string*>(v.get())->value->ptr;
    return true;
  }

  // include "file" or include "pattern*.conf": a pattern may match
  // nothing, a plain name must exist. Relative names are taken from the
  // main file's directory.
  bool include(lexer& lex, size_t ctx, token const& at, int depth)
  {
    std::string path;
    if (!file_name_argument(lex, ctx, at, path))
      return false;
    if (path[0] != '/')
      path = dir_ + path;
    if (path.find_first_of("*?[") == std::string::npos)
      return include_file(lex, ctx, at, depth, path);
    glob_t found{};
    int const rc = glob(path.c_str(), GLOB_ERR, nullptr, &found);
    if (rc != 0 && rc != GLOB_NOMATCH) {
      globfree(&found);
      return fail(lex, at.line, "cannot list the files of " + path);
    }
    // Copied because globfree releases the paths. glob sorts them, so a.conf is read before b.conf
    // and its variables are known there.
    std::vector<std::string> files(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    globfree(&found);
    for (std::string const& file : files)
      if (!include_file(lex, ctx, at, depth, file))
        return false;
    return true;
  }

  bool include_file(lexer& lex, size_t ctx, token const& at, int depth, std::string const& path)
  {
    std::ifstream in(path, std::ios::binary);
    if (!in)
      return fail(lex, at.line, "cannot read included file " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    // Inserting an empty file's buffer puts `text` in a failed state, but str() still gives "", so
    // an empty include is accepted and adds nothing.
    text << in.rdbuf();
    return include_text(lex, ctx, at, depth, text.str(), path);
  }

  // include_shell "command": the command's standard output, read as a
  // configuration file. The command must succeed.
  bool include_shell(lexer& lex, size_t ctx, token const& at, int depth)
  {
    std::string command;
    if (!file_name_argument(lex, ctx, at, command))
      return false;
    // Pending stdio output is written before the command starts, so that it comes ahead of
    // anything the command prints itself.
    std::fflush(nullptr);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
      return fail(lex, at.line, "cannot run \"" + command + "\": " + std::strerror(errno));
    std::string text;
    char chunk[4096];
    size_t n = 0;
    bool too_long = false;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
      // Checked before appending, so `text` stays within the limit of 16 << 20, or 16777216,
      // bytes; output of exactly that size is accepted.
      if (text.size() + n > max_shell_output) {
        too_long = true;
        break;
      }
      text.append(chunk, n);
    }
    // pclose closes the read end and waits for the command. A command cut off by the size limit
    // may die from that, hence the size error comes before the look at the status.
    int const status = pclose(pipe);
    if (too_long)
      return fail(lex, at.line, "\"" + command + "\" wrote more than " + std::to_string(max_shell_output) + " bytes");
    if (status != 0) {
      std::string const how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                                : std::string("ended abnormally");
      return fail(lex, at.line, "command \"" + command + "\" " + how);
    }
    return include_text(lex, ctx, at, depth, text, "include_shell \"" + command + "\"");
  }

  // An included text adds to the context it is included in.
  bool include_text(lexer& lex, size_t ctx, token const& at, int depth, std::string const& text,
                    std::string const& name)
  {
    // The main text has depth 0, so sixteen includes can be open at once. This is what ends a file
    // that includes itself.
    if (depth + 1 > 16)
      return fail(lex, at.line, "includes nested too deeply");
    srv_->priv->file_names.push_back(name);
    // The included text has its own lexer and line count; the outer one continues right after the
    // include statement. Context, variables and nesting_ are shared, so what is set inside holds
    // for the statements that follow.
    lexer inner(text, srv_->priv->file_names.back().c_str());
    return statements(inner, ctx, depth + 1, true);
  }

  static constexpr size_t max_shell_output = 16 << 20;

  // Stores the result of =, += or := in the context. Example: with index-file.names = ( "a" )
  // outside, += ( "b" ) inside a block stores ( "a", "b" ) for that block and leaves the outer
  // list alone.
  bool assignment(lexer& lex, size_t ctx, token const& key)
  {
    token op;
    if (!lex.next(op, error_))
      return false;
    if (op.kind != tok::assign && op.kind != tok::append && op.kind != tok::replace)
      return fail(lex, op.line, "expected '=', '+=' or ':=' after " + key.text + describe(op));
    value_ptr v;
    if (!expression(lex, ctx, v))
      return false;
    bool const is_var = key.text.rfind("var.", 0) == 0;
    array* target = is_var ? vars_[ctx] : context_at(srv_, ctx)->value;
    data_unset* existing = find_exact(target, key.text);
    // '=' looks at this context only: the same key in an enclosing block is overridden without
    // complaint.
    if (op.kind == tok::assign && existing)
      return fail(lex, key.line,
                  "duplicate key " + key.text + " (first set at line " + std::to_string(existing->line) +
                      "; use := to replace it)");
    if (op.kind == tok::append) {
      // The key's own value is the base when there is one; if not, the nearest enclosing value is.
      // With neither, += acts like '='.
      data_unset const* base = existing ? existing : lookup(ctx, key.text, true);
      if (base) {
        value_ptr sum(data_copy(base));
        if (!add(lex, key.line, sum, v.get()))
          return false;
        v = std::move(sum);
      }
    }
    // Comes after the addition, since `existing` is freed here and may have been its base.
    remove_exact(target, key.text);
    buffer_copy_string_len(v->key, key.text.data(), key.text.size());
    v->file = lex.file();
    v->line = key.line;
    // Stays 0 until a settings table claims the key; config_check_unknown_keys() reports what is
    // left.
    v->consumed = 0;
    array_insert_unique(target, v.release());
    return true;
  }

  // A variable or key set in the context or one that encloses it.
  data_unset const* lookup(size_t ctx, std::string const& name, bool skip_own)
  {
    bool const is_var = name.rfind("var.", 0) == 0;
    long i = static_cast<long>(ctx);
    bool first = true;
    // Climbs from the context through its parents until parent_ndx is negative, so an inner
    // setting hides an outer one. The blocks before it in an else chain are not searched.
    while (i >= 0) {
      if (!(first && skip_own)) {
        array const* a = is_var ? vars_[static_cast<size_t>(i)] : context_at(srv_, static_cast<size_t>(i))->value;
        if (data_unset const* found = find_exact(a, name))
          return found;
      }
      first = false;
      i = context_at(srv_, static_cast<size_t>(i))->parent_ndx;
    }
    return nullptr;
  }

  // Adds `more` to `sum` in place; the left side decides the type, except that a number followed
  // by a string turns into text. "x" + 3 is "x3", 3 + 4 is 7, and a string or number added to a
  // list is refused, as is a list added to either.
  bool add(lexer& lex, unsigned int line, value_ptr& sum, data_unset const* more)
  {
    if (sum->type == TYPE_ARRAY && more->type == TYPE_ARRAY) {
      array* to = static_cast<data_array*>(sum.get())->value;
      array const* from = static_cast<data_array const*>(more)->value;
      for (size_t i = 0; i < from->used; ++i)
        array_insert_unique(to, data_copy(from->data[i]));
      return true;
    }
    if (sum->type == TYPE_INTEGER && more->type == TYPE_INTEGER) {
      auto s = static_cast<data_integer*>(sum.get());
      long long const total = static_cast<long long>(s->value) + static_cast<data_integer const*>(more)->value;
      if (total > INT_MAX)
        return fail(lex, line, "number " + std::to_string(total) + " is too large");
      s->value = static_cast<int>(total);
      return true;
    }
    if (sum->type == TYPE_INTEGER && more->type == TYPE_STRING) {  // 3 + "x" is "3x"
      data_string* text = data_string_init();
      buffer_append_long(text->value, static_cast<data_integer*>(sum.get())->value);
      buffer_copy_buffer(text->key, sum->key);
      text->file = sum->file;
      text->line = sum->line;
      // Frees the integer, so its key, file and line had to be copied before. The branch below
      // then appends the string.
      sum.reset(text);
    }
    if (sum->type == TYPE_STRING && (more->type == TYPE_STRING || more->type == TYPE_INTEGER)) {
      buffer* to = static_cast<data_string*>(sum.get())->value;
      if (more->type == TYPE_STRING)
        buffer_append_string_buffer(to, static_cast<data_string const*>(more)->value);
      else
        buffer_append_long(to, static_cast<data_integer const*>(more)->value);
      if (to->used == 0)
        buffer_copy_string(to, "");
      return true;
    }
    return fail(lex, line, std::string("cannot add ") + type_name(more->type) + " to " + type_name(sum->type));
  }

  // Terms joined by '+', added from left to right: 1 + 2 + "x" is "3x", while "x" + 1 + 2 is
  // "x12". The token after the last term is only peeked at and left for the caller.
  bool expression(lexer& lex, size_t ctx, value_ptr& out)
  {
    if (!term(lex, ctx, out))
      return false;
    while (true) {
      token t;
      if (!lex.peek(t, error_))
        return false;
      if (t.kind != tok::plus)
        return true;
      lex.next(t, error_);
      value_ptr more;
      if (!term(lex, ctx, more) || !add(lex, t.line, out, more.get()))
        return false;
    }
  }

  bool term(lexer& lex, size_t ctx, value_ptr& out)
  {
    token t;
    if (!lex.next(t, error_))
      return false;
    switch (t.kind) {
    case tok::string: {
      data_string* ds = data_string_init();
      buffer_copy_string_len(ds->value, t.text.data(), t.text.size());
      out.reset(ds);
      return true;
    }
    case tok::integer: {
      data_integer* di = data_integer_init();
      di->value = static_cast<int>(t.number);
      out.reset(di);
      return true;
    }
    case tok::name: {
      // Tested before variables, so a key whose name starts with env. cannot be read back. An
      // unset environment variable is an error; one set to nothing gives a valid empty string.
      if (t.text.rfind("env.", 0) == 0) {
        char const* value = std::getenv(t.text.c_str() + 4);
        if (!value)
          return fail(lex, t.line, "environment variable " + t.text.substr(4) + " is not set");
        data_string* ds = data_string_init();
        buffer_copy_string(ds->value, value);
        out.reset(ds);
        return true;
      }
      // A variable may be named without its "var." prefix.
      data_unset const* found = lookup(ctx, t.text, false);
      // The name as written is tried in every enclosing context before the var. form is tried at
      // all, so a plain key `x` further out wins over var.x in this block.
      if (!found && t.text.rfind("var.", 0) != 0)
        found = lookup(ctx, "var." + t.text, false);
      if (!found)
        return fail(lex, t.line, "unknown variable " + t.text);
      out.reset(data_copy(found));
      // Clears the name of the variable copied from, so that in ( var.x ) the element has no key;
      // in a list `=>` is what gives one.
      buffer_reset(out->key);
      return true;
    }
    case tok::lparen: {
      if (!enter_nested(lex, t.line))
        return false;
      bool const ok = list(lex, ctx, out);
      --nesting_;
      return ok;
    }
    default:
      return fail(lex, t.line, "expected a value" + describe(t));
    }
  }

  // ( value, "key" => value, ... ) after the opening parenthesis.
  bool list(lexer& lex, size_t ctx, value_ptr& out)
  {
    out.reset(data_array_init());
    array* a = static_cast<data_array*>(out.get())->value;
    while (true) {
      token t;
      if (!lex.peek(t, error_))
        return false;
      // Looking for ')' before each element allows both the empty list and a trailing comma, as in
      // ( "a", ).
      if (t.kind == tok::rparen) {
        lex.next(t, error_);
        return true;
      }
      value_ptr element;
      if (!expression(lex, ctx, element))
        return false;
      if (!lex.next(t, error_))
        return false;
      // `element` turns out to be a key only when '=>' follows it. The value takes the key's text
      // and replaces the element, and the next token is read again for the checks below.
      if (t.kind == tok::arrow) {
        if (element->type != TYPE_STRING)
          return fail(lex, t.line, "the key before '=>' must be a string");
        value_ptr value;
        if (!expression(lex, ctx, value))
          return false;
        buffer_copy_buffer(value->key, static_cast<data_string*>(element.get())->value);
        // Keeps "" => value apart from an element without a key, whose key->used is 0;
        // mimetype.assign checks for just that.
        if (value->key->used == 0)
          buffer_copy_string(value->key, "");
        element = std::move(value);
        if (!lex.next(t, error_))
          return false;
      }
      element->file = lex.file();
      element->line = t.line;
      array_insert_unique(a, element.release());
      if (t.kind == tok::rparen)
        return true;
      if (t.kind != tok::comma)
        return fail(lex, t.line, "expected ',' or ')' in a list" + describe(t));
    }
  }

  // Reads a whole chain of condition, elseif and else blocks, one new context per block. The
  // blocks share the parent ctx and are linked backwards by prev_ndx: a chain of three without
  // inner blocks, starting at context 1, gets prev_ndx -1, 1 and 2. config_check_cond() follows
  // these links to let an else apply.
  bool condition_chain(lexer& lex, size_t ctx, token first, int depth)
  {
    long prev = -1;
    bool plain_else = false;
    token t = first;
    while (true) {
      data_config* dc = data_config_init();
      dc->context_ndx = srv_->config_context->used;
      dc->parent_ndx = static_cast<long>(ctx);
      dc->prev_ndx = prev;
      dc->file = lex.file();
      dc->line = t.line;
      // Inserted before anything else is read: srv owns the block even if parsing fails, and inner
      // blocks get higher indexes than their parent, which config_patch_connection() needs to let
      // them override it.
      array_insert_unique(srv_->config_context, dc);
      ensure_vars(dc->context_ndx);
      if (!plain_else && !condition(lex, dc, t, ctx))
        return false;
      token brace;
      if (!expect(lex, tok::lbrace, "'{' after the condition", brace))
        return false;
      if (!enter_nested(lex, brace.line))
        return false;
      bool const inner = statements(lex, dc->context_ndx, depth, false);
      --nesting_;
      if (!inner)
        return false;
      if (!lex.peek(t, error_))
        return false;
      if (t.kind != tok::name || (t.text != "else" && t.text != "elseif"))
        return true;
      if (plain_else)
        return fail(lex, t.line, "nothing may follow a plain 'else' block");
      lex.next(t, error_);
      bool const needs_condition = t.text == "elseif";
      prev = static_cast<long>(dc->context_ndx);
      if (!lex.peek(t, error_))
        return false;
      // "else if" is two names, with the second one optional: else $HTTP[...] is accepted as well,
      // since a condition after a bare else leads to the same branch below.
      if (!needs_condition && t.kind == tok::name && t.text == "if") {  // "else if"
        lex.next(t, error_);
        if (!lex.peek(t, error_))
          return false;
        if (t.kind != tok::cond)
          return fail(lex, t.line, "expected a condition after 'else if'" + describe(t));
      }
      if (t.kind == tok::lbrace && !needs_condition) {
        plain_else = true;
      } else if (t.kind == tok::cond) {
        lex.next(t, error_);
      } else {
        return fail(lex, t.line, "expected a condition or '{' after 'else'" + describe(t));
      }
    }
  }

  // $HTTP["field"] op "pattern" (or $REQUEST_HEADER["name"], or
  // $SERVER["socket"]), after the $NAME token.
  bool condition(lexer& lex, data_config* dc, token const& start, size_t ctx)
  {
    token t, field;
    if (!expect(lex, tok::lbracket, ("'[' after $" + start.text).c_str(), t) ||
        !expect(lex, tok::string, "a field name", field) || !expect(lex, tok::rbracket, "']'", t))
      return false;
    std::string const subject = "$" + start.text + "[\"" + field.text + "\"]";
    cond_field const* known = find_cond_field(start.text, field.text);
    if (!known) {
      if (!find_cond_group(start.text))
        return fail(lex, start.line,
                    "unknown condition $" + start.text + " (known: $HTTP, $REQUEST_HEADER and $SERVER)");
      return fail(lex, field.line, "unknown condition field " + subject);
    }
    dc->comp = known->comp;
    if (dc->comp == COMP_HTTP_REQUEST_HEADER) {
      if (field.text.empty() || field.text.find_first_of(" \t:\r\n") != std::string::npos)
        return fail(lex, field.line, "bad header name in " + subject);
      buffer_copy_string_len(dc->comp_key, field.text.data(), field.text.size());
    }
    token op;
    if (!lex.next(op, error_))
      return false;
    cond_operator const* how = find_cond_operator(op.kind);
    if (!how)
      return fail(lex, op.line, "expected ==, !=, =~, !~, =^ or =$ in the condition" + describe(op));
    dc->cond = how->cond;
    token pattern;
    if (!expect(lex, tok::string, "a quoted pattern", pattern))
      return false;
    buffer_copy_string_len(dc->pattern, pattern.text.data(), pattern.text.size());
    // The block's key is the condition spelled out in one form, such as $HTTP["url"] =~ "^/a",
    // whatever blanks the file has.
    std::string const key = subject + " " + op.text + " \"" + pattern.text + "\"";
    buffer_copy_string_len(dc->key, key.data(), key.size());
    switch (dc->comp) {
    case COMP_SERVER_SOCKET:
      if (dc->cond != CONFIG_COND_EQ && dc->cond != CONFIG_COND_NE)
        return fail(lex, op.line, "$SERVER[\"socket\"] is compared with == or != only");
      if (ctx != 0)
        return fail(lex, start.line, "$SERVER[\"socket\"] blocks belong at the top level, not inside another block");
      break;  // the listener is checked once server.port is known
    case COMP_HTTP_REMOTE_IP:
      if (dc->cond == CONFIG_COND_PREFIX || dc->cond == CONFIG_COND_SUFFIX)
        return fail(lex, op.line, "$HTTP[\"remoteip\"] is compared with ==, != (address or network) or =~, !~");
      // Only == and != read the pattern as an address or network; =~ and !~ test the client
      // address as text.
      if ((dc->cond == CONFIG_COND_EQ || dc->cond == CONFIG_COND_NE) && !parse_network(dc, pattern.text))
        return fail(lex, pattern.line,
                    "$HTTP[\"remoteip\"]: \"" + pattern.text + "\" is not an address or a network such as 10.0.0.0/8");
      break;
    default:
      break;
    }
    // Compiled here once, so a bad pattern fails the reading of the file with its line, and
    // own_condition() can match without compiling. release() hands the object to dc, which keeps
    // it as a void pointer.
    if (dc->cond == CONFIG_COND_MATCH || dc->cond == CONFIG_COND_NOMATCH) {
      std::string why;
      auto re = corvena::host::config_regex::compile(pattern.text, why);
      if (!re)
        return fail(lex, pattern.line, "bad regular expression \"" + pattern.text + "\": " + why);
      dc->regex = re.release();
    }
    return true;
  }

  // Unpacks the network into the plain fields of data_config; address_in_network() puts them
  // together again. dc->net_addr must be as large as net.address.
  static bool parse_network(data_config* dc, std::string const& text)
  {
    corvena::host::ip_network net;
    if (!corvena::host::ip_network_parse(text, net))
      return false;
    dc->net_family = net.family;
    dc->net_bits = net.bits;
    std::memcpy(dc->net_addr, net.address, sizeof net.address);
    return true;
  }


  // Condition blocks and lists are read by recursion: a file cannot nest
  // them deeper than this.
  static constexpr int max_nesting = 64;

  // Refuses the 65th level. Every call that succeeds must be paired with a decrement of nesting_;
  // a refused one changes nothing. Blocks and lists, also those of included texts, share the one
  // count.
  bool enter_nested(lexer const& lex, unsigned int line)
  {
    if (nesting_ >= max_nesting)
      return fail(lex, line, "blocks or lists nested more than " + std::to_string(max_nesting) + " deep");
    ++nesting_;
    return true;
  }

  server* srv_;
  std::string& error_;
  std::vector<array*> vars_;
  std::string dir_;
  int nesting_ = 0;
};

// The host's own keys.
enum class host_key_kind
{
  string,
  short_number,
  port,
  number,
  boolean,
  strings,
  mimetypes,
  etag_part  // a boolean that sets one bit of etag_flags
};

// The bit of etag_flags an etag.use-* key sets.
unsigned short etag_part_bit(std::string const& key)
{
  // Every key other than the first two yields ETAG_USE_SIZE, so this is to be called with
  // etag.use-* keys alone.
  if (key == "etag.use-inode")
    return ETAG_USE_INODE;
  if (key == "etag.use-mtime")
    return ETAG_USE_MTIME;
  return ETAG_USE_SIZE;
}

// One setting of the host. A new one needs a row in host_keys, its place in host_destination()
// and, unless global_only, a branch in config_patch_connection(); without that branch its value
// inside a condition would be stored but not reach a connection.
struct host_key
{
  char const* key;
  host_key_kind kind;
  bool global_only;
};

host_key const host_keys[] = {
    {"server.document-root", host_key_kind::string, false},
    {"server.range-requests", host_key_kind::boolean, false},
    {"connection.kbytes-per-second", host_key_kind::short_number, false},
    {"server.kbytes-per-second", host_key_kind::short_number, false},
    {"mimetype.assign", host_key_kind::mimetypes, false},
    {"index-file.names", host_key_kind::strings, false},
    {"server.bind", host_key_kind::string, true},
    {"server.port", host_key_kind::port, true},
    {"server.modules", host_key_kind::strings, true},
    {"server.module-dir", host_key_kind::string, true},
    {"server.max-worker", host_key_kind::short_number, true},
    {"server.max-connections", host_key_kind::number, true},
    {"server.max-read-idle", host_key_kind::number, true},
    {"server.max-request-header-time", host_key_kind::number, true},
    {"server.max-write-idle", host_key_kind::number, true},
    {"server.max-keep-alive-idle", host_key_kind::number, true},
    {"server.max-keep-alive-requests", host_key_kind::number, true},
    {"server.errorlog", host_key_kind::string, true},
    {"accesslog.filename", host_key_kind::string, true},
    {"accesslog.format", host_key_kind::string, true},
    {"server.pid-file", host_key_kind::string, true},
    {"server.username", host_key_kind::string, true},
    {"server.groupname", host_key_kind::string, true},
    {"server.chroot", host_key_kind::string, true},
    {"server.graceful-shutdown-timeout", host_key_kind::number, true},
    {"etag.use-inode", host_key_kind::etag_part, false},
    {"etag.use-mtime", host_key_kind::etag_part, false},
    {"etag.use-size", host_key_kind::etag_part, false},
};

// lighttpd settings for its own internals (event loop, parsers, buffer
// sizes, HTTP/2): accepted with a warning, since this server has its own.
char const* const lighttpd_internal_keys[] = {
    "server.feature-flags",       "server.upload-dirs",          "server.http-parseopts",
    "server.event-handler",       "server.network-backend",      "server.stat-cache-engine",
    "server.max-fds",             "server.compat-module-load",   "server.defer-accept",
    "server.chunkqueue-chunk-sz", "server.stream-request-body",  "server.stream-response-body",
    "server.max-request-size",    "server.upload-temp-file-size", "server.tag",
    "server.systemd-socket-activation",
};

bool is_internal_key(buffer const* key)
{
  for (char const* k : lighttpd_internal_keys)
    if (buffer_is_equal_string(key, k, std::strlen(k)))
      return true;
  return false;
}

// Settings that can differ by context point into `sc`, the global-only ones into srv->srvconf. For
// etag.use-* it is the whole flag word, which must not be written as a boolean; apply_host_key()
// puts a temporary in its place.
void* host_destination(server* srv, specific_config& sc, std::string const& key)
{
  server_config& g = srv->srvconf;
  if (key == "server.document-root") return sc.document_root;
  if (key == "server.range-requests") return &sc.range_requests;
  if (key == "connection.kbytes-per-second") return &sc.kbytes_per_second;
  if (key == "server.kbytes-per-second") return &sc.global_kbytes_per_second;
  if (key == "mimetype.assign") return sc.mimetypes;
  if (key == "index-file.names") return sc.index_files;
  if (key == "server.bind") return g.bind;
  if (key == "server.port") return &g.port;
  if (key == "server.modules") return g.modules;
  if (key == "server.module-dir") return g.module_dir;
  if (key == "server.max-worker") return &g.max_worker;
  if (key == "server.max-connections") return &g.max_connections;
  if (key == "server.max-read-idle") return &g.max_read_idle;
  if (key == "server.max-request-header-time") return &g.max_request_header_time;
  if (key == "server.max-write-idle") return &g.max_write_idle;
  if (key == "server.max-keep-alive-idle") return &g.max_keep_alive_idle;
  if (key == "server.max-keep-alive-requests") return &g.max_keep_alive_requests;
  if (key == "server.errorlog") return g.errorlog;
  if (key == "accesslog.filename") return g.accesslog;
  if (key == "accesslog.format") return g.accesslog_format;
  if (key == "server.pid-file") return g.pid_file;
  if (key == "server.username") return g.username;
  if (key == "server.groupname") return g.groupname;
  if (key == "server.chroot") return g.chroot;
  if (key == "server.graceful-shutdown-timeout") return &g.graceful_shutdown_timeout;
  if (key.rfind("etag.use-", 0) == 0) return &sc.etag_flags;
  return nullptr;
}

// Stores one host key by describing it as a configuration table row and handing it to
// config_insert_value(), the same conversion that plugin tables go through, then does the extra
// work that ports, etags and MIME types need.
bool apply_host_key(server* srv, specific_config& sc, data_unset* value, host_key const& hk, bool global,
                    std::string& error)
{
  std::string const where = config_location(value);
  if (hk.global_only && !global) {
    value->consumed = 1;
    error = where + hk.key + " is only allowed in the global context";
    return false;
  }
  config_values_t row{hk.key, host_destination(srv, sc, hk.key), T_CONFIG_UNSET, T_CONFIG_SCOPE_CONNECTION};
  switch (hk.kind) {
  case host_key_kind::string:
    row.type = T_CONFIG_STRING;
    break;
  case host_key_kind::short_number:
  case host_key_kind::port:
    row.type = T_CONFIG_SHORT;
    break;
  case host_key_kind::number:
    row.type = T_CONFIG_INT;
    break;
  case host_key_kind::boolean:
  case host_key_kind::etag_part:
    row.type = T_CONFIG_BOOLEAN;
    break;
  case host_key_kind::strings:
  case host_key_kind::mimetypes:
    row.type = T_CONFIG_ARRAY;
    break;
  }
  if (hk.kind == host_key_kind::strings || hk.kind == host_key_kind::mimetypes) {
    // The list replaces the default rather than adding to it.
    array_reset(static_cast<array*>(row.destination));
  }
  // The boolean conversion writes a plain 0 or 1. Into etag_flags that would wipe the other bits,
  // so it goes to `chosen` and just the one bit is changed afterwards.
  unsigned short chosen = 0;
  if (hk.kind == host_key_kind::etag_part)
    row.destination = &chosen;
  // The short conversion accepts 0, which is no port to listen on, hence the extra test. For a
  // port, the general message is replaced, since it speaks of 0 to 65535.
  if (!corvena::host::detail::config_insert_value(value, row, global, error) ||
      (hk.kind == host_key_kind::port && srv->srvconf.port == 0)) {
    if (hk.kind == host_key_kind::port)
      error = where + "server.port must be a number from 1 to 65535";
    return false;
  }
  if (hk.kind == host_key_kind::etag_part) {
    unsigned short const bit = etag_part_bit(hk.key);
    sc.etag_flags = static_cast<unsigned short>(chosen ? (sc.etag_flags | bit) : (sc.etag_flags & ~bit));
  }
  if (hk.kind == host_key_kind::mimetypes) {
    array const* a = static_cast<array*>(row.destination);
    for (size_t i = 0; i < a->used; ++i) {
      // An element written without '=>' has an unused key: ( "video/mp4" ) names no extension and
      // is refused.
      if (a->data[i]->key->used == 0) {
        error = where + "mimetype.assign needs pairs such as ( \".mp4\" => \"video/mp4\" )";
        return false;
      }
    }
  }
  return true;
}

// The defaults a context starts from. Its buffers and arrays belong to the entry in
// config_storage; copying the struct copies the pointers, and config_storage_free() releases them
// once.
specific_config specific_config_make()
{
  specific_config sc{};
  sc.document_root = buffer_init();
  sc.range_requests = 1;
  sc.etag_flags = ETAG_USE_ALL;
  sc.mimetypes = array_init();
  sc.index_files = array_init();
  return sc;
}

std::string_view text_view(buffer const* b)
{
  // `used` counts the terminating byte: "abc" has used 4 and gives 3 characters. A null or unset
  // buffer gives an empty view. The view is valid as long as the buffer is unchanged.
  return b && b->used ? std::string_view(b->ptr, b->used - 1) : std::string_view();
}

std::string_view request_header(connection const* con, char const* name)
{
  data_unset const* du = array_get_element(con->request.headers, name);
  return du && du->type == TYPE_STRING ? text_view(static_cast<data_string const*>(du)->value) : std::string_view();
}

// What a condition looks at in the current request; "" when absent.
std::string_view condition_subject(connection const* con, data_config const* dc)
{
  switch (dc->comp) {
  case COMP_HTTP_HOST:
    return text_view(con->uri.authority);
  case COMP_HTTP_URL:
    return text_view(con->uri.path);
  case COMP_HTTP_USERAGENT:
    return request_header(con, "User-Agent");
  case COMP_HTTP_REFERER:
    return request_header(con, "Referer");
  case COMP_HTTP_COOKIE:
    return request_header(con, "Cookie");
  case COMP_HTTP_LANGUAGE:
    return request_header(con, "Accept-Language");
  case COMP_HTTP_REQUEST_HEADER:
    return dc->comp_key->used ? request_header(con, dc->comp_key->ptr) : std::string_view();
  case COMP_HTTP_QUERY_STRING:
    return text_view(con->uri.query);
  case COMP_HTTP_REMOTE_IP:
    return text_view(con->dst_addr_buf);
  case COMP_HTTP_REQUEST_METHOD:
    return text_view(con->request.http_method_name);
  case COMP_HTTP_SCHEME:
    return text_view(con->uri.scheme);
  case COMP_SERVER_SOCKET:
    return text_view(con->srv_socket);
  case COMP_UNSET:
    break;
  }
  return {};
}

bool address_in_network(std::string_view text, data_config const* dc)
{
  corvena::host::ip_network net;
  net.family = dc->net_family;
  net.bits = dc->net_bits;
  std::memcpy(net.address, dc->net_addr, sizeof net.address);
  return corvena::host::ip_network_contains(net, text);
}

bool same_text(std::string_view a, std::string_view b, bool ignore_case)
{
  // Equal sizes are required first, since strncasecmp compares a.size() bytes of both. Two empty
  // views are equal without looking at their data pointers, which may be null.
  if (a.size() != b.size())
    return false;
  return a.empty() || (ignore_case ? strncasecmp(a.data(), b.data(), a.size()) == 0 : a == b);
}

// Whether a context's own condition holds, its enclosing ones aside;
// fills `groups` with the captures of a regular expression that matched.
bool own_condition(connection const* con, data_config const* dc, corvena::host::config_regex::captures* groups)
{
  // A block without a condition of its own, such as a plain else, holds here; whether it applies
  // is decided by config_check_cond() from the chain.
  if (dc->cond == CONFIG_COND_UNSET)
    return true;
  if (dc->comp == COMP_UNSET)
    return false;
  std::string_view const subject = condition_subject(con, dc);
  std::string_view const pattern = text_view(dc->pattern);
  // Host names compare without regard to case for ==, !=, =^ and =$. The flag does not reach
  // regular expressions, where the pattern has to ask for it with (?i).
  bool const host = dc->comp == COMP_HTTP_HOST;
  switch (dc->cond) {
  case CONFIG_COND_EQ:
  case CONFIG_COND_NE: {
    bool const same = dc->comp == COMP_HTTP_REMOTE_IP ? address_in_network(subject, dc)
                                                       : same_text(subject, pattern, host);
    return (dc->cond == CONFIG_COND_EQ) == same;
  }
  case CONFIG_COND_PREFIX:
    return subject.size() >= pattern.size() && same_text(subject.substr(0, pattern.size()), pattern, host);
  case CONFIG_COND_SUFFIX:
    return subject.size() >= pattern.size() &&
           same_text(subject.substr(subject.size() - pattern.size()), pattern, host);
  case CONFIG_COND_MATCH:
  case CONFIG_COND_NOMATCH: {
    auto const* re = static_cast<corvena::host::config_regex const*>(dc->regex);
    bool const matched = re && re->match(subject, dc->cond == CONFIG_COND_MATCH ? groups : nullptr);
    return (dc->cond == CONFIG_COND_MATCH) == matched;
  }
  case CONFIG_COND_UNSET:
    break;
  }
  return true;
}

// Once server.port is known: every $SERVER["socket"] pattern in its
// canonical form, which is what a connection's srv_socket holds.
bool canonical_socket_patterns(server* srv, std::string& error)
{
  for (size_t i = 1; i < srv->config_context->used; ++i) {
    data_config* dc = context_at(srv, i);
    if (dc->comp != COMP_SERVER_SOCKET)
      continue;
    corvena::host::config_socket socket;
    std::string why;
    std::string const written(text_view(dc->pattern));
    if (!corvena::host::config_socket_parse(written, srv->srvconf.port, socket, why)) {
      error = std::string(dc->file ? dc->file : "") + ":" + std::to_string(dc->line) + ": $SERVER[\"socket\"] \"" +
              written + "\": " + why;
      return false;
    }
    buffer_copy_string_len(dc->pattern, socket.name.data(), socket.name.size());
  }
  return true;
}

// The whole reading: text into contexts, then the host's keys into their settings, then the socket
// patterns. The last step needs server.port, which the second one stores.
bool parse(server* srv, std::string const& text, std::string const& name, std::string& error)
{
  {
    // The inner scope ends the parser, and with it the variables, before the settings are applied;
    // the values that contexts took from variables are copies.
    parser p(srv, error);
    if (!p.parse_text(text, name, 0))
      return false;
  }
  return corvena::host::detail::config_apply_host_keys(srv, error) && canonical_socket_patterns(srv, error);
}

}  // namespace

namespace corvena::host {

namespace detail {

std::string config_location(data_unset const* value)
{
  return std::string(value->file ? value->file : "") + ":" + std::to_string(value->line) + ": ";
}

bool config_insert_value(data_unset* value, config_values_t const& row, bool global_context, std::string& error)
{
  value->consumed = 1;
  std::string const where = config_location(value) + row.key;
  if (row.scope == T_CONFIG_SCOPE_SERVER && !global_context) {
    error = where + " is only allowed in the global context";
    return false;
  }
  // A number may also be written as a string of digits.
  auto number = [&](long long& n) {
    if (value->type == TYPE_INTEGER) {
      n = static_cast<data_integer*>(value)->value;
      return true;
    }
    if (value->type != TYPE_STRING)
      return false;
    buffer const* b = static_cast<data_string*>(value)->value;
    size_t const len = buffer_string_length(b);
    // Ten digits cover 4294967295, the largest number accepted below, and keep n far from
    // overflow. "80" goes 0, 8, 80; signs, blanks and the empty string are refused.
    if (len == 0 || len > 10)
      return false;
    n = 0;
    for (size_t i = 0; i < len; ++i) {
      if (b->ptr[i] < '0' || b->ptr[i] > '9')
        return false;
      n = n * 10 + (b->ptr[i] - '0');
    }
    return true;
  };
  switch (row.type) {
  case T_CONFIG_STRING:
    if (value->type != TYPE_STRING) {
      error = where + " must be a string, not " + type_name(value->type);
      return false;
    }
    buffer_copy_buffer(static_cast<buffer*>(row.destination), static_cast<data_string*>(value)->value);
    return true;
  case T_CONFIG_SHORT: {
    long long n = 0;
    if (!number(n) || n < 0 || n > 65535) {
      error = where + " must be a number from 0 to 65535";
      return false;
    }
    *static_cast<unsigned short*>(row.destination) = static_cast<unsigned short>(n);
    return true;
  }
  case T_CONFIG_INT: {
    long long n = 0;
    // A bare number in the file ends at INT_MAX; larger values up to UINT_MAX can be given as a
    // string, as in "4294967295".
    if (!number(n) || n < 0 || n > UINT_MAX) {
      error = where + " must be a number from 0 to " + std::to_string(UINT_MAX);
      return false;
    }
    *static_cast<unsigned int*>(row.destination) = static_cast<unsigned int>(n);
    return true;
  }
  case T_CONFIG_BOOLEAN: {
    // Only these two words count: 1, 0 or "yes" are errors. The destination must be an unsigned
    // short, not a bool, as that many bytes are written.
    buffer const* b = value->type == TYPE_STRING ? static_cast<data_string*>(value)->value : nullptr;
    if (b && buffer_is_equal_string(b, "enable", 6)) {
      *static_cast<unsigned short*>(row.destination) = 1;
      return true;
    }
    if (b && buffer_is_equal_string(b, "disable", 7)) {
      *static_cast<unsigned short*>(row.destination) = 0;
      return true;
    }
    error = where + " must be \"enable\" or \"disable\"";
    return false;
  }
  case T_CONFIG_ARRAY: {
    if (value->type != TYPE_ARRAY) {
      error = where + " must be a list such as ( \"a\", \"b\" ), not " + type_name(value->type);
      return false;
    }
    array const* from = static_cast<data_array*>(value)->value;
    // All elements are checked before the first is copied, so a list with a bad element leaves the
    // destination as it was.
    for (size_t i = 0; i < from->used; ++i) {
      if (from->data[i]->type != TYPE_STRING) {
        error = config_location(from->data[i]) + row.key + ": every element must be a string";
        return false;
      }
    }
    for (size_t i = 0; i < from->used; ++i)
      array_insert_unique(static_cast<array*>(row.destination), data_copy(from->data[i]));
    return true;
  }
  case T_CONFIG_LOCAL:
  case T_CONFIG_UNSET:
    return true;
  case T_CONFIG_DEPRECATED:
    error = where + " is no longer supported";
    return false;
  case T_CONFIG_UNSUPPORTED:
    error = where + " is not supported";
    return false;
  }
  return true;
}

// Fills config_storage, which runs parallel to config_context: entry i holds the host settings of
// context i. Keys that match neither table stay unconsumed for the plugins' tables.
bool config_apply_host_keys(server* srv, std::string& error)
{
  auto& storage = srv->priv->config_storage;
  for (size_t i = 0; i < srv->config_context->used; ++i) {
    if (storage.size() <= i)
      storage.push_back(specific_config_make());
    array* values = context_at(srv, i)->value;
    for (size_t j = 0; j < values->used; ++j) {
      data_unset* du = values->data[j];
      if (!du->consumed && is_internal_key(du->key)) {
        du->consumed = 1;
        srv->priv->config_warnings.push_back(config_location(du) + du->key->ptr +
                                             " only tunes lighttpd's internals; corvena-httpd ignores it");
        continue;
      }
      for (host_key const& hk : host_keys) {
        if (buffer_is_equal_string(du->key, hk.key, std::strlen(hk.key))) {
          if (!apply_host_key(srv, storage[i], du, hk, i == 0, error))
            return false;
          break;
        }
      }
    }
    // Indexes once the lists are complete.
    mimetype_index_free(storage[i].mimetype_index);
    // Built even when the context sets no MIME types, then from an empty list. The index belongs
    // to this list and has to be swapped along with it.
    storage[i].mimetype_index = mimetype_index_make(storage[i].mimetypes);
  }
  return true;
}

// To be run after the host and the plugins have read their tables, since it reports the first key
// that none of them has consumed.
bool config_check_unknown_keys(server* srv, std::string& error)
{
  for (size_t i = 0; i < srv->config_context->used; ++i) {
    array const* values = context_at(srv, i)->value;
    for (size_t j = 0; j < values->used; ++j) {
      data_unset const* du = values->data[j];
      if (du->consumed)
        continue;
      std::string const key = du->key->used ? du->key->ptr : "";
      error = config_location(du) + "unknown key " + key;
      // The hint names the module the key belongs to, when that is not
      // loaded.
      std::string module = module_of_key(key);
      // Without a known owner the part before the dot serves as the guess: "foo.bar" suggests
      // mod_foo. server.* and connection.* get no guess, as they are the host's own.
      size_t const dot = key.find('.');
      if (module.empty() && dot != std::string::npos && key.compare(0, dot, "server") != 0 &&
          key.compare(0, dot, "connection") != 0)
        module = "mod_" + key.substr(0, dot);
      bool loaded = module_enabled(srv, module);
      for (size_t p = 0; !module.empty() && p < srv->plugins.used; ++p)
        loaded = loaded || buffer_is_equal_string(srv->plugins.ptr[p]->name, module.c_str() + 4, module.size() - 4);
      // A module that exists in lighttpd but not here gets a different hint, since adding it to
      // server.modules would not help.
      if (!module.empty() && module_is_lighttpd(module) && !module_is_provided(module) &&
          module != "mod_corvena")
        error += " (a key of " + module + ", which corvena-httpd does not provide)";
      else if (!module.empty() && !loaded)
        error += " (is the module " + module + " in server.modules?)";
      return false;
    }
  }
  return true;
}

// Each connection's conf holds copies of these pointers, so none may be used after this.
void config_storage_free(server* srv)
{
  for (specific_config& sc : srv->priv->config_storage) {
    buffer_free(sc.document_root);
    array_free(sc.mimetypes);
    mimetype_index_free(sc.mimetype_index);
    array_free(sc.index_files);
  }
  srv->priv->config_storage.clear();
}

}  // namespace detail

bool config_socket_parse(std::string const& text, unsigned default_port, config_socket& out, std::string& error)
{
  std::string host = text;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    size_t const close = text.find(']');
    if (close == std::string::npos) {
      error = "missing ']' after the IPv6 address";
      return false;
    }
    host = text.substr(1, close - 1);
    std::string const rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      error = "expected ':port' after the IPv6 address";
      return false;
    }
    port = rest.empty() ? std::string() : rest.substr(1);
    out.ipv6 = true;
    if (port.empty() && !rest.empty()) {
      error = "no port after ':'";
      return false;
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    size_t const colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    out.ipv6 = false;
    if (port.empty()) {
      error = "no port after ':'";
      return false;
    }
  } else {
    out.ipv6 = text.find(':') != std::string::npos;
  }
  unsigned number = default_port;
  if (!port.empty()) {
    // At most five digits, so stoul cannot overflow; 99999 gets through here and is caught by the
    // range check below.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      error = "bad port \"" + port + "\"";
      return false;
    }
    number = static_cast<unsigned>(std::stoul(port));
  }
  if (number == 0 || number > 65535) {
    error = "the port must be from 1 to 65535";
    return false;
  }
  unsigned char bytes[16];
  char canonical[INET6_ADDRSTRLEN];
  int const family = out.ipv6 ? AF_INET6 : AF_INET;
  // ":80" and "*:80" (the form lighttpd's own examples use) are every
  // IPv4 address.
  if ((host.empty() || host == "*") && !out.ipv6)
    host = "0.0.0.0";
  // A round trip through the binary form gives each address one spelling: 0:0:0:0:0:0:0:1 becomes
  // ::1. Names are not resolved, so "localhost" is refused.
  if (inet_pton(family, host.c_str(), bytes) != 1 || !inet_ntop(family, bytes, canonical, sizeof canonical)) {
    error = out.ipv6 ? "not a numeric IPv6 address" : "not a numeric IPv4 address (IPv6 goes in brackets)";
    return false;
  }
  out.address = canonical;
  out.port = number;
  out.name = out.ipv6 ? "[" + out.address + "]:" + std::to_string(number) : out.address + ":" + std::to_string(number);
  return true;
}

// Lists the listeners: the global one from server.bind and server.port first, then one per
// distinct $SERVER["socket"] == pattern, each with the contexts that name it. Blocks with != add
// none.
bool config_sockets(server const* srv, std::vector<config_socket>& out, std::string& error)
{
  out.clear();
  config_socket global;
  std::string const bind(text_view(srv->srvconf.bind));
  if (!config_socket_parse(bind.find(':') != std::string::npos && bind.front() != '[' ? "[" + bind + "]" : bind,
                           srv->srvconf.port, global, error)) {
    error = "server.bind \"" + bind + "\": " + error;
    return false;
  }
  out.push_back(global);
  for (size_t i = 1; i < srv->config_context->used; ++i) {
    data_config const* dc = context_at(const_cast<server*>(srv), i);
    if (dc->comp != COMP_SERVER_SOCKET || dc->cond != CONFIG_COND_EQ)
      continue;
    std::string const name(text_view(dc->pattern));
    // Comparing text suffices because canonical_socket_patterns() has run; a block naming the
    // global listener joins its entry instead of adding a second.
    auto same = std::find_if(out.begin(), out.end(), [&](config_socket const& s) { return s.name == name; });
    if (same == out.end()) {
      config_socket named;
      if (!config_socket_parse(name, srv->srvconf.port, named, error))
        return false;
      same = out.insert(out.end(), named);
    }
    same->contexts.push_back(i);
  }
  return true;
}

std::vector<std::string> const& config_warnings(server const* srv)
{
  return srv->priv->config_warnings;
}

// Climbs from the context towards the global one and uses the nearest =~ condition, matching it
// again to get its captures. Blocks with other operators are passed over. The result is empty when
// there is no such block or it does not match now.
std::vector<std::string> config_cond_captures(server* srv, connection* con, size_t context_ndx)
{
  config_regex::captures groups;
  for (long i = static_cast<long>(context_ndx); i > 0 && static_cast<size_t>(i) < srv->config_context->used;
       i = context_at(srv, static_cast<size_t>(i))->parent_ndx) {
    data_config const* dc = context_at(srv, static_cast<size_t>(i));
    if (dc->cond == CONFIG_COND_MATCH) {
      if (!own_condition(con, dc, &groups))
        groups.clear();
      return groups;
    }
  }
  return groups;
}

bool config_read_file(server* srv, std::string const& path, std::string& error)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ":0: cannot read the configuration file: " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse(srv, text.str(), path, error);
}

bool config_read_string(server* srv, std::string const& text, std::string const& name, std::string& error)
{
  return parse(srv, text, name, error);
}

// To be called when the connection's request data changes or the connection goes away: the answers
// are kept by address, and would otherwise be given for a different request. Until the next
// config_patch_connection(), conditions are worked out anew each time.
void config_conditions_forget(server* srv, connection const* con)
{
  if (srv->priv->conditions_for == con)
    srv->priv->conditions_for = nullptr;
}

// Builds con->conf for the current request: the global settings, then for each context that
// applies, in index order, the keys written in it. A later block therefore overrides an earlier
// one and an inner block its parent.
void config_patch_connection(server* srv, connection* con)
{
  server_private* priv = srv->priv;
  priv->conditions_for = con;
  // -1 stands for not yet worked out; config_check_cond() fills in 0 or 1 during the loop below.
  priv->conditions.assign(srv->config_context->used, -1);
  auto const& storage = priv->config_storage;
  if (storage.empty())
    return;
  con->conf = storage[0];
  for (size_t i = 1; i < srv->config_context->used && i < storage.size(); ++i) {
    if (!config_check_cond(srv, con, i))
      continue;
    specific_config const& s = storage[i];
    array const* values = context_at(srv, i)->value;
    // Goes by the keys written in the block, not by `s` as a whole: the rest of `s` holds
    // defaults, which would undo settings from the contexts before.
    for (size_t j = 0; j < values->used; ++j) {
      buffer const* key = values->data[j]->key;
      if (buffer_is_equal_string(key, "server.document-root", 20))
        con->conf.document_root = s.document_root;
      else if (buffer_is_equal_string(key, "server.range-requests", 21))
        con->conf.range_requests = s.range_requests;
      else if (buffer_is_equal_string(key, "connection.kbytes-per-second", 28))
        con->conf.kbytes_per_second = s.kbytes_per_second;
      else if (buffer_is_equal_string(key, "server.kbytes-per-second", 24))
        con->conf.global_kbytes_per_second = s.global_kbytes_per_second;
      else if (buffer_is_equal_string(key, "mimetype.assign", 15))
      {
        con->conf.mimetypes = s.mimetypes;
        con->conf.mimetype_index = s.mimetype_index;
      }
      else if (buffer_is_equal_string(key, "index-file.names", 16))
        con->conf.index_files = s.index_files;
      else if (buffer_string_length(key) > 9 && std::strncmp(key->ptr, "etag.use-", 9) == 0) {
        // Only the part this key names: the others come from elsewhere.
        unsigned short const bit = etag_part_bit(key->ptr);
        con->conf.etag_flags = static_cast<unsigned short>((con->conf.etag_flags & ~bit) | (s.etag_flags & bit));
      }
    }
  }
}

}  // namespace corvena::host

extern "C" {

// Reads the rows of `table`, which ends at a null key, from `values`; a row whose key is absent
// leaves its destination untouched, so defaults must be set beforehand. Stops at the first bad
// value with -1; rows before it are already stored.
int config_insert_values_global(server* srv, array const* values, config_values_t const* table)
{
  if (!srv || !values || !table)
    return -1;
  // The global context is recognised by address, so the caller has to pass context 0's own array
  // and not a copy.
  bool const global = srv->config_context->used > 0 && values == context_at(srv, 0)->value;
  for (config_values_t const* row = table; row->key; ++row) {
    data_unset* du = find_exact(values, row->key);
    if (!du)
      continue;
    std::string error;
    if (!corvena::host::detail::config_insert_value(du, *row, global, error)) {
      // plugins_load reports it when set_defaults fails.
      srv->priv->config_error = error;
      return -1;
    }
  }
  return 0;
}

// Whether a context applies to the connection's request, 1 or 0: its parent has to apply, no
// earlier block of its chain may hold, and its own condition must hold. Null arguments and an
// index out of range give 0.
int config_check_cond(server* srv, connection* con, size_t context_ndx)
{
  if (!srv || !con || context_ndx >= srv->config_context->used)
    return 0;
  data_config const* dc = context_at(srv, context_ndx);
  // The global context has no parent and applies to everything; this also ends the recursion.
  if (dc->parent_ndx < 0)
    return 1;
  // Answered before for the request as it stands: the same again.
  std::vector<signed char>& known = srv->priv->conditions;
  // Answers are stored only for the connection that config_patch_connection() last prepared; for
  // another one they are computed and not kept.
  bool const keep = srv->priv->conditions_for == con && context_ndx < known.size();
  if (keep && known[context_ndx] >= 0)
    return known[context_ndx];
  // The parent's answer comes from the store too when it is known. For the blocks before this one
  // own_condition() is enough, because the whole chain shares this parent.
  int applies = config_check_cond(srv, con, static_cast<size_t>(dc->parent_ndx));
  // An "else" block applies only when no block before it in its chain did.
  for (long p = dc->prev_ndx; applies && p >= 0; p = context_at(srv, static_cast<size_t>(p))->prev_ndx)
    if (own_condition(con, context_at(srv, static_cast<size_t>(p)), nullptr))
      applies = 0;
  if (applies)
    applies = own_condition(con, dc, nullptr) ? 1 : 0;
  if (keep)
    known[context_ndx] = static_cast<signed char>(applies);
  return applies;
}

}
