// A JSON reader for the small answers of web services (upload replies and
// the like): text in, a tree of nx_json nodes out.
//
// The grammar is checked by the Debian JSON library (nlohmann-json), which
// reads strictly as RFC 8259 says, plus "//" and "/* */" comments; text
// after the first value is ignored. This module builds the node tree from
// the library's events, so a hostile text costs memory in proportion to its
// length and no stack: nesting deeper than JSON_DEPTH_MAX is refused.
// Keys and string values are heap copies owned by the tree; the text is
// not kept and never written.
#pragma once

#include <cstdint>

enum nx_json_type {
  NX_JSON_NULL = 0,
  NX_JSON_OBJECT = 1,
  NX_JSON_ARRAY = 2,
  NX_JSON_STRING = 3,
  NX_JSON_INTEGER = 4,
  NX_JSON_DOUBLE = 5,
  NX_JSON_BOOL = 6,
};

enum : int { JSON_DEPTH_MAX = 64 };

struct nx_json {
  nx_json_type type;
  const char *key;         // null for array elements and the root
  const char *text_value;  // strings
  int64_t int_value;       // integers, and booleans as 0/1
  double dbl_value;        // doubles, and integers as doubles
  int length;              // number of children
  nx_json *child;          // first child
  nx_json *last_child;
  nx_json *next;           // next sibling
};

// The tree of `text`, or null when it is not JSON (logged as "JSON parse
// error: ..."). \u escapes become UTF-8.
const nx_json *json_parse(const char *text);
// The same, but \u escapes stay in the strings as written.
const nx_json *json_parse_raw(const char *text);
void json_free(const nx_json *node);

// The first child of an object with exactly this key, or null.
const nx_json *json_get(const nx_json *object, const char *key);
// The child's value when it exists and has the getter's type, else `def`.
int json_get_bool(const nx_json *object, const char *key, int def);
int64_t json_get_int(const nx_json *object, const char *key, int64_t def);
double json_get_double(const nx_json *object, const char *key, double def);
const char *json_get_string(const nx_json *object, const char *key, const char *def);
