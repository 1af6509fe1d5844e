// The JSON reader: the tree it builds, its getters, and the texts it
// refuses (with nesting capped, so hostile input cannot exhaust the stack).
#include "util/nxjson.h"

#include <gtest/gtest.h>

#include <string>

#include "support/capture.h"

// Owns one parsed tree for a test's scope: the constructor picks json_parse or json_parse_raw and
// the destructor gives the root to json_free, so every way out of a test, a failed ASSERT
// included, frees it.
struct JsonTree {
  explicit JsonTree(const char *text, bool raw = false) : root(raw ? json_parse_raw(text) : json_parse(text)) {}
  ~JsonTree() { json_free(root); }
  const nx_json *root;
};

TEST(NxJson, BuildsTheTreeWithTypesKeysAndOrder) {
  // Words follow the closing brace, yet the parse succeeds: reading stops after the first complete
  // value. The nine top-level members give length 9.
  JsonTree t(R"({"result":"ok","url":"https://h/f?a=1", "n":-12, "d":1e3, "f":1.5, "b":true,
                 "z":null, "a":[1, "two", {"k":false}], "e":{} } trailing text)");
  ASSERT_NE(t.root, nullptr);
  EXPECT_EQ(t.root->type, NX_JSON_OBJECT);
  EXPECT_EQ(t.root->length, 9);
  EXPECT_STREQ(json_get_string(t.root, "url", nullptr), "https://h/f?a=1");
  EXPECT_EQ(json_get_int(t.root, "n", 0), -12);
  EXPECT_EQ(json_get_double(t.root, "d", 0), 1000.0);
  EXPECT_EQ(json_get_bool(t.root, "b", 0), 1);
  EXPECT_EQ(json_get(t.root, "z")->type, NX_JSON_NULL);
  // Getters return the default for a value of another type or no value.
  EXPECT_EQ(json_get_int(t.root, "f", 7), 7);
  EXPECT_STREQ(json_get_string(t.root, "n", "def"), "def");
  EXPECT_EQ(json_get_int(t.root, "missing", 3), 3);
  EXPECT_EQ(json_get(nullptr, "x"), nullptr);

  const nx_json *a = json_get(t.root, "a");
  ASSERT_EQ(a->length, 3);
  EXPECT_EQ(a->child->int_value, 1);
  // Array elements carry no key; only members of an object have one.
  EXPECT_EQ(a->child->key, nullptr);
  EXPECT_STREQ(a->child->next->text_value, "two");
  EXPECT_EQ(a->last_child->type, NX_JSON_OBJECT);
  EXPECT_EQ(json_get_bool(a->last_child, "k", 1), 0);
  EXPECT_EQ(json_get(t.root, "e")->length, 0);
}

TEST(NxJson, DecodesEscapesOrKeepsThemRaw) {
  JsonTree t(R"({"s":"a\"b\\c\/d\n\u00e9\ud83d\ude00"})");
  ASSERT_NE(t.root, nullptr);
  EXPECT_STREQ(json_get_string(t.root, "s", ""), "a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80");
  JsonTree raw(R"({"s":"\u00e9\\u\n"})", true);
  ASSERT_NE(raw.root, nullptr);
  EXPECT_STREQ(json_get_string(raw.root, "s", ""), "\\u00e9\\u\n");
  // Block and line comments are skipped where whitespace may stand.
  JsonTree comments("/* c */ {\"a\": // line\n 1}");
  ASSERT_NE(comments.root, nullptr);
  EXPECT_EQ(json_get_int(comments.root, "a", 0), 1);
}

TEST(NxJson, RefusesMalformedTextAndLogsWhere) {
  const char *bad[] = {
      "",           "{\"a\" 1}",  "{\"a\":1 \"b\":2}", "[1, 2, ]",     "\"\\ud83d\"",  "\"\\ude00\"",
      "/* open",    "{\"a\":tru}", "\"no end",          "[1e999999]",
      "{\"a\":\"\\x\"}", "nul",
  };
  for (const char *text : bad) {
    // A capture per iteration, so each text's error line is looked for in that text's output
    // alone.
    StdoutCapture out;
    JsonTree t(text);
    EXPECT_EQ(t.root, nullptr) << text;
    EXPECT_NE(out.text().find("JSON parse error: "), std::string::npos) << text;
  }
  EXPECT_EQ(json_parse(nullptr), nullptr);
}

TEST(NxJson, CapsNestingAndSurvivesDeepInput) {
  // Exactly JSON_DEPTH_MAX nested arrays parse; one level more is refused.
  std::string ok = std::string(JSON_DEPTH_MAX, '[') + std::string(JSON_DEPTH_MAX, ']');
  JsonTree fits(ok.c_str());
  EXPECT_NE(fits.root, nullptr);
  std::string deep = std::string(JSON_DEPTH_MAX + 1, '[') + std::string(JSON_DEPTH_MAX + 1, ']');
  StdoutCapture out;
  JsonTree refused(deep.c_str());
  EXPECT_EQ(refused.root, nullptr);
  std::string hostile(1000000, '[');
  JsonTree huge(hostile.c_str());
  EXPECT_EQ(huge.root, nullptr);
}
