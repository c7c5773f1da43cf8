// Ordered arrays of configuration values and headers.
#include "array.h"

#include "config_regex.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// An empty `key` equals an unset key, so it finds list elements. The n == 0 test comes before
// strncasecmp because a key that was never set has a null ptr.
bool key_equals(data_unset const* element, char const* key)
{
  size_t const n = std::strlen(key);
  return buffer_string_length(element->key) == n && (n == 0 || strncasecmp(element->key->ptr, key, n) == 0);
}

void data_base_init(data_unset* element, data_type_t type)
{
  element->type = type;
  element->key = buffer_init();
  element->file = "";
  element->line = 0;
  element->consumed = 0;
}

// Copies the key text but only the pointer in `file`, so a copy relies on the same source text as
// the original and must not outlive it.
void data_base_copy(data_unset* to, data_unset const* from)
{
  buffer_copy_buffer(to->key, from->key);
  to->file = from->file;
  to->line = from->line;
  to->consumed = from->consumed;
}

}  // namespace

extern "C" {

array* array_init(void)
{
  return static_cast<array*>(std::calloc(1, sizeof(array)));
}

// Copies recursively: data_copy calls back here for nested lists. Elements it answers with null,
// such as contexts, are dropped, because array_insert_unique ignores a null element.
array* array_init_array(array const* source)
{
  array* a = array_init();
  if (a && source)
    for (size_t i = 0; i < source->used; ++i)
      array_insert_unique(a, data_copy(source->data[i]));
  return a;
}

void array_reset(array* a)
{
  if (!a)
    return;
  for (size_t i = 0; i < a->used; ++i)
    data_free(a->data[i]);
  a->used = 0;
}

void array_free(array* a)
{
  if (!a)
    return;
  array_reset(a);
  std::free(a->data);
  std::free(a);
}

// Despite the name, no search for an equal key is made: duplicates are kept side by side and
// array_get_element returns the earliest.
void array_insert_unique(array* a, data_unset* element)
{
  if (!a || !element)
    return;
  if (a->used == a->size) {
    // Capacity grows 0, 8, 16, 32 and so on, which keeps repeated appends cheap.
    size_t const size = a->size ? a->size * 2 : 8;
    auto data = static_cast<data_unset**>(std::realloc(a->data, size * sizeof(data_unset*)));
    // A failed realloc leaves the old block valid, so the array keeps its contents. The element
    // was already handed over and is released here; the caller gets no sign of it.
    if (!data) {
      data_free(element);
      return;
    }
    a->data = data;
    a->size = size;
  }
  a->data[a->used++] = element;
}

data_unset* array_get_element(array const* a, char const* key)
{
  if (!a || !key)
    return nullptr;
  for (size_t i = 0; i < a->used; ++i)
    if (key_equals(a->data[i], key))
      return a->data[i];
  return nullptr;
}

// Closes the gaps in one pass, keeping the order: with keys a, b, a, c, removing "a" moves b to
// slot 0 and c to slot 1. `key` must not point into an element of the array, as it is read again
// after a match is freed.
size_t array_remove_element(array* a, char const* key)
{
  if (!a || !key)
    return 0;
  size_t kept = 0;
  size_t removed = 0;
  for (size_t i = 0; i < a->used; ++i) {
    if (key_equals(a->data[i], key)) {
      data_free(a->data[i]);
      ++removed;
    } else {
      a->data[kept++] = a->data[i];
    }
  }
  a->used = kept;
  return removed;
}

data_string* data_string_init(void)
{
  auto ds = static_cast<data_string*>(std::calloc(1, sizeof(data_string)));
  if (!ds)
    return nullptr;
  data_base_init(ds, TYPE_STRING);
  ds->value = buffer_init();
  return ds;
}

data_integer* data_integer_init(void)
{
  auto di = static_cast<data_integer*>(std::calloc(1, sizeof(data_integer)));
  if (!di)
    return nullptr;
  data_base_init(di, TYPE_INTEGER);
  return di;
}

data_array* data_array_init(void)
{
  auto da = static_cast<data_array*>(std::calloc(1, sizeof(data_array)));
  if (!da)
    return nullptr;
  data_base_init(da, TYPE_ARRAY);
  da->value = array_init();
  return da;
}

data_config* data_config_init(void)
{
  auto dc = static_cast<data_config*>(std::calloc(1, sizeof(data_config)));
  if (!dc)
    return nullptr;
  data_base_init(dc, TYPE_CONFIG);
  dc->value = array_init();
  // Zero from calloc would name the global context as parent and predecessor, so "none" has to be
  // set explicitly.
  dc->parent_ndx = -1;
  dc->prev_ndx = -1;
  dc->pattern = buffer_init();
  dc->comp_key = buffer_init();
  return dc;
}

void data_free(data_unset* element)
{
  if (!element)
    return;
  buffer_free(element->key);
  // The type selects which owned members to release, so it must match the record that was
  // allocated.
  switch (element->type) {
  case TYPE_STRING:
    buffer_free(static_cast<data_string*>(element)->value);
    break;
  case TYPE_ARRAY:
    array_free(static_cast<data_array*>(element)->value);
    break;
  case TYPE_CONFIG: {
    auto dc = static_cast<data_config*>(element);
    array_free(dc->value);
    buffer_free(dc->pattern);
    buffer_free(dc->comp_key);
    config_regex_free(dc->regex);
    break;
  }
  case TYPE_UNSET:
  case TYPE_INTEGER:
    break;
  }
  std::free(element);
}

data_unset* data_copy(data_unset const* element)
{
  if (!element)
    return nullptr;
  data_unset* copy = nullptr;
  switch (element->type) {
  case TYPE_STRING: {
    data_string* ds = data_string_init();
    if (ds)
      buffer_copy_buffer(ds->value, static_cast<data_string const*>(element)->value);
    copy = ds;
    break;
  }
  case TYPE_INTEGER: {
    data_integer* di = data_integer_init();
    if (di)
      di->value = static_cast<data_integer const*>(element)->value;
    copy = di;
    break;
  }
  case TYPE_ARRAY: {
    data_array* da = data_array_init();
    if (da) {
      // data_array_init already made an empty array; it is released before the deep copy replaces
      // it, or it would leak.
      array_free(da->value);
      da->value = array_init_array(static_cast<data_array const*>(element)->value);
    }
    copy = da;
    break;
  }
  case TYPE_CONFIG:
  case TYPE_UNSET:
    // Contexts are never copied: their compiled patterns are not shared.
    return nullptr;
  }
  if (copy)
    data_base_copy(copy, element);
  return copy;
}

}
