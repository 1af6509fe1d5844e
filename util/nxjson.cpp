// JSON reader over the library's event parser; see nxjson.h.
#include "util/nxjson.h"

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/logs.h"

using Json = nlohmann::json;

// A node and its texts in one allocation.
static nx_json *new_node(nx_json_type type, const std::string *key, const std::string *text) {
  // One calloc holds the node, then the key and the text, each with its terminator. A single free
  // releases all three, and calloc leaves child, next and the numbers at zero.
  size_t extra = (key ? key->size() + 1 : 0) + (text ? text->size() + 1 : 0);
  nx_json *n = (nx_json *)calloc(1, sizeof(nx_json) + extra);
  if (!n) return nullptr;
  n->type = type;
  char *p = (char *)(n + 1);
  if (key) {
    memcpy(p, key->c_str(), key->size() + 1);
    n->key = p;
    p += key->size() + 1;
  }
  if (text) {
    memcpy(p, text->c_str(), text->size() + 1);
    n->text_value = p;
  }
  return n;
}

// A node is freed only after its children are pushed, and each child's next is read before that
// child is popped, so freed memory is never touched.
void json_free(const nx_json *node) {
  // Iterative, so a wide or deep tree never grows the stack.
  std::vector<const nx_json *> todo;
  if (node) todo.push_back(node);
  while (!todo.empty()) {
    const nx_json *n = todo.back();
    todo.pop_back();
    for (const nx_json *c = n->child; c; c = c->next) todo.push_back(c);
    free((void *)n);
  }
}

// Builds the tree from the parser's events. Returning false stops the
// parse; `error` then says why.
class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  nx_json *root = nullptr;
  std::string error;
  size_t error_at = 0;

  // Every value event takes the pending object key through key(). Only the value right after a key
  // gets it, and array elements keep a null key.
  bool null() override { return add(new_node(NX_JSON_NULL, key(), nullptr)); }
  bool boolean(bool v) override {
    nx_json *n = new_node(NX_JSON_BOOL, key(), nullptr);
    if (n) n->int_value = v;
    return add(n);
  }
  bool number_integer(number_integer_t v) override {
    nx_json *n = new_node(NX_JSON_INTEGER, key(), nullptr);
    if (n) {
      n->int_value = v;
      n->dbl_value = (double)v;
    }
    return add(n);
  }
  bool number_unsigned(number_unsigned_t v) override {
    // Values above INT64_MAX stop the parse rather than wrap into a negative int_value.
    if (v > (number_unsigned_t)INT64_MAX) return stop("invalid number");
    return number_integer((number_integer_t)v);
  }
  bool number_float(number_float_t v, const string_t &) override {
    nx_json *n = new_node(NX_JSON_DOUBLE, key(), nullptr);
    if (n) {
      n->dbl_value = v;
      // The range check keeps the conversion within int64 limits. A number such as 1e19 leaves
      // int_value at 0 while dbl_value keeps it.
      n->int_value = v >= -9.2e18 && v <= 9.2e18 ? (int64_t)v : 0;
    }
    return add(n);
  }
  bool string(string_t &v) override { return add(new_node(NX_JSON_STRING, key(), &v)); }
  bool binary(binary_t &) override { return stop("unexpected chars"); }
  bool start_object(std::size_t) override { return open(NX_JSON_OBJECT); }
  bool start_array(std::size_t) override { return open(NX_JSON_ARRAY); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t &k) override {
    key_ = k;
    has_key_ = true;
    return true;
  }
  bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &e) override {
    error = e.what();
    // One less than the reported position, never below 0. parse uses it to pick where the logged
    // excerpt starts.
    error_at = position ? position - 1 : 0;
    return false;
  }

 private:
  std::vector<nx_json *> open_;  // containers being filled, innermost last
  std::string key_;
  bool has_key_ = false;

  const std::string *key() {
    if (!has_key_) return nullptr;
    has_key_ = false;
    return &key_;
  }
  bool stop(const char *why) {
    if (error.empty()) error = why;
    return false;
  }
  // The first value with no open container becomes the root. Anything else is linked at the tail
  // of the innermost open container, which keeps document order.
  bool add(nx_json *n) {
    if (!n) return stop("out of memory");
    if (open_.empty()) {
      if (!root) root = n;
      else free(n);  // cannot happen: the parser stops after one value
      return true;
    }
    nx_json *parent = open_.back();
    if (parent->last_child) parent->last_child->next = n;
    else parent->child = n;
    parent->last_child = n;
    parent->length++;
    return true;
  }
  // The container joins its parent before it is pushed, so it lands in the parent and not in
  // itself. At most JSON_DEPTH_MAX containers are open at once, and the next start is refused.
  bool open(nx_json_type type) {
    if (open_.size() >= JSON_DEPTH_MAX) return stop("nesting too deep");
    nx_json *n = new_node(type, key(), nullptr);
    if (!add(n)) return false;
    open_.push_back(n);
    return true;
  }
  bool close() {
    if (!open_.empty()) open_.pop_back();
    return true;
  }
};

// \u escapes written as "\\u", so the parser keeps them as text.
static std::string keep_unicode_escapes(const char *text) {
  std::string out;
  out.reserve(strlen(text) + 16);
  for (const char *p = text; *p; p++) {
    out.push_back(*p);
    if (*p != '\\' || !p[1]) continue;
    p++;
    if (*p == 'u') out.push_back('\\');
    out.push_back(*p);
  }
  return out;
}

static const nx_json *parse(const char *text, size_t len) {
  TreeBuilder b;
  bool ok = false;
  try {
    ok = Json::sax_parse(text, text + len, &b, nlohmann::detail::input_format_t::json, false, true);
  } catch (const std::exception &e) {
    // Exceptions still escaping, such as std::bad_alloc while the tree is built, are logged like a
    // parse error.
    b.error = e.what();
  }
  if (ok && b.root) return b.root;
  if (b.error.empty()) b.error = "unexpected end of text";
  // The excerpt starts at the error index, clamped to the text length, and shows at most 128
  // bytes.
  size_t at = b.error_at < len ? b.error_at : len;
  LOGE("JSON parse error: %s at %.*s", b.error.c_str(), (int)(len - at < 128 ? len - at : 128), text + at);
  // Nodes are linked into the tree as they are made, so freeing the root also releases a
  // half-built tree.
  json_free(b.root);
  return nullptr;
}

const nx_json *json_parse(const char *text) {
  if (!text) return nullptr;
  return parse(text, strlen(text));
}

const nx_json *json_parse_raw(const char *text) {
  if (!text) return nullptr;
  std::string kept = keep_unicode_escapes(text);
  return parse(kept.c_str(), kept.size());
}

// A linear scan of the children. Array elements have null keys, so an array never matches.
const nx_json *json_get(const nx_json *object, const char *key) {
  if (!object || !key) return nullptr;
  for (const nx_json *c = object->child; c; c = c->next)
    if (c->key && strcmp(c->key, key) == 0) return c;
  return nullptr;
}

// A key of another type gives the default. json_get_int on 3.0 returns def because that node is a
// DOUBLE, and json_get_double on 3 returns def although integer nodes carry dbl_value.
static const nx_json *typed(const nx_json *object, const char *key, nx_json_type type) {
  const nx_json *n = json_get(object, key);
  return n && n->type == type ? n : nullptr;
}

int json_get_bool(const nx_json *object, const char *key, int def) {
  const nx_json *n = typed(object, key, NX_JSON_BOOL);
  return n ? (int)n->int_value : def;
}

int64_t json_get_int(const nx_json *object, const char *key, int64_t def) {
  const nx_json *n = typed(object, key, NX_JSON_INTEGER);
  return n ? n->int_value : def;
}

double json_get_double(const nx_json *object, const char *key, double def) {
  const nx_json *n = typed(object, key, NX_JSON_DOUBLE);
  return n ? n->dbl_value : def;
}

const char *json_get_string(const nx_json *object, const char *key, const char *def) {
  const nx_json *n = typed(object, key, NX_JSON_STRING);
  return n ? n->text_value : def;
}
