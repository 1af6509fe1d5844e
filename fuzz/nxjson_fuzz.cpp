// The JSON reader on arbitrary text, both modes. Checks the tree it returns:
// each container's length counts its children, its last child is the end
// of the list, nesting stays within JSON_DEPTH_MAX, and freeing is clean.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/logs.h"
#include "util/nxjson.h"

static void check_tree(const nx_json *root) {
  struct Item {
    const nx_json *node;
    int depth;
  };
  std::vector<Item> todo = {{root, 0}};
  while (!todo.empty()) {
    Item it = todo.back();
    todo.pop_back();
    if (it.depth > JSON_DEPTH_MAX) abort();
    int count = 0;
    const nx_json *last = nullptr;
    for (const nx_json *c = it.node->child; c; c = c->next) {
      if ((it.node->type == NX_JSON_OBJECT) != (c->key != nullptr)) abort();
      if (c->type == NX_JSON_STRING && !c->text_value) abort();
      todo.push_back({c, it.depth + 1});
      last = c;
      count++;
    }
    if (count != it.node->length || last != it.node->last_child) abort();
    if (it.node->type == NX_JSON_OBJECT && it.node->child) json_get(it.node, it.node->child->key);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    log_set_mask(0);
    return true;
  }();
  (void)quiet;
  std::string text((const char *)data, size);  // zero-terminated copy
  for (auto parse : {json_parse, json_parse_raw}) {
    const nx_json *root = parse(text.c_str());
    if (root) check_tree(root);
    json_free(root);
  }
  return 0;
}
