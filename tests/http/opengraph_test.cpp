/*
 * Exercises og_extract, which reads Open Graph, app-link and description metas, the page title and
 * body pictures from an HTML buffer into an OgInfo, resolving relative URLs against the page
 * address. Every test goes through extract(), which supplies a default page URL, and most build
 * their page with head(), so a row states only its head and body markup. The tests cover which
 * value wins, character references, number fields, pictures found in the body, UTF-8 validity and
 * caps, and how far the parser reads deeply nested markup.
 */
#include "http/opengraph.h"

#include <gtest/gtest.h>

#include <string>

#include "http/utf8.h"

namespace {

OgInfo extract(const std::string &page, const std::string &url = "https://site.test/dir/page") {
  OgInfo og;
  og_extract(page.data(), page.size(), url, &og);
  return og;
}

// Keeping the two parts apart matters because metas placed in the body are not read.
std::string head(const std::string &inside, const std::string &body = "") {
  return "<!doctype html><html><head>" + inside + "</head><body>" + body + "</body></html>";
}

}  // namespace

TEST(OpenGraph, WhichValueWins) {
  struct Case {
    const char *what;
    std::string page;
    // Each row names the OgInfo field it checks through a pointer to member, so one loop can
    // compare different fields.
    std::string OgInfo::*field;
    const char *expected;
  } cases[] = {
      {"property then content", head(R"(<meta property="og:title" content="A">)"), &OgInfo::title, "A"},
      {"content then property", head(R"(<meta content="B" property="og:title">)"), &OgInfo::title, "B"},
      {"single quotes and no quotes", head("<meta property='og:site_name' content=Site>"), &OgInfo::site_name, "Site"},
      {"upper-case tag and key", head(R"(<META PROPERTY="OG:TYPE" CONTENT="video.movie">)"), &OgInfo::type,
       "video.movie"},
      {"the first value of a key wins",
       head(R"(<meta property="og:title" content="first"><meta property="og:title" content="second">)"),
       &OgInfo::title, "first"},
      {"name when there is no property", head(R"(<meta name="description" content="plain">)"),
       &OgInfo::meta_description, "plain"},
      {"property before name", head(R"(<meta property="og:description" name="description" content="og">)"),
       &OgInfo::description, "og"},
      {"commented out", head(R"(<!-- <meta property="og:title" content="no"> -->)"), &OgInfo::title, ""},
      {"inside a script", head(R"(<script>var s='<meta property="og:title" content="no">';</script>)"),
       &OgInfo::title, ""},
      {"metas of the body do not count", head("", R"(<meta property="og:title" content="late">)"), &OgInfo::title,
       ""},
      {"no percent-decoding", head(R"(<meta property="og:title" content="Disney+ Hotstar 100%25">)"),
       &OgInfo::title, "Disney+ Hotstar 100%25"},
      {"<title>, white space collapsed", "<title>\n  Only   a\ttitle \n</title><p>x", &OgInfo::html_title,
       "Only a title"},
      {"relative og:image resolved", head(R"(<meta property="og:image" content="/img/a.png">)"), &OgInfo::image,
       "https://site.test/img/a.png"},
      {"og:image of another scheme dropped", head(R"(<meta property="og:image" content="javascript:x">)"),
       &OgInfo::image, ""},
      {"app link", head(R"(<meta property="al:android:url" content="app://x">)"), &OgInfo::android_url, ""},
      {"app link https", head(R"(<meta property="al:web:url" content="https://w/x">)"), &OgInfo::web_url,
       "https://w/x"},
  };
  for (const Case &c : cases) EXPECT_EQ(extract(c.page).*c.field, c.expected) << c.what;
}

// Character references in attribute values are decoded to UTF-8: named ones, decimal ones and hex
// ones with either letter case of x. An unknown name and a bare '&' stay as written.
TEST(OpenGraph, CharacterReferences) {
  struct Case {
    const char *content;
    const char *expected;
  } cases[] = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&lt;b&gt; &quot;q&quot; &apos;a&apos;", "<b> \"q\" 'a'"},
      {"&#65;&#X41;&#x41;", "AAA"},
      {"&#x20AC; &#8364;", "\xe2\x82\xac \xe2\x82\xac"},
      {"&copy; 2026", "\xc2\xa9 2026"},        // named references as browsers read them
      {"&nosuch; &", "&nosuch; &"},             // unknown ones stay
      {"a&nbsp;b", "a\xc2\xa0" "b"},
      {"&#0;x", "\xef\xbf\xbdx"},                // a null reference is the replacement character
  };
  for (const Case &c : cases) {
    // Each content goes into an og:title, so the decoded text is read back from og.title.
    OgInfo og = extract(head(std::string("<meta property=\"og:title\" content=\"") + c.content + "\">"));
    EXPECT_EQ(og.title, c.expected) << c.content;
  }
}

// A number field keeps only a non-negative value that fits. A negative value, one too large and
// one with no digits all leave 0, while " 61s" still gives 61 for the duration.
TEST(OpenGraph, NumbersAndTheirErrors) {
  OgInfo og = extract(head(R"(<meta property="og:image:width" content="1200">)"
                           R"(<meta property="og:image:height" content="-5">)"
                           R"(<meta property="og:video:width" content="99999999999">)"
                           R"(<meta property="og:video:height" content="abc">)"
                           R"(<meta property="og:video:duration" content=" 61s">)"));
  EXPECT_EQ(og.image_width, 1200);
  EXPECT_EQ(og.image_height, 0);
  EXPECT_EQ(og.video_width, 0);
  EXPECT_EQ(og.video_height, 0);
  EXPECT_EQ(og.video_duration, 61);
}

// The body is searched only when the head had no og:image. The first https source wins over an
// earlier http one, and a source named logo.png goes to logo instead. Sources containing "base64,"
// and sources over a length limit (the 300-character one is over it) are passed over.
TEST(OpenGraph, BodyPictures) {
  struct Case {
    const char *what;
    std::string page;
    const char *body_image;
    const char *logo;
  } cases[] = {
      {"first https picture", head("", R"(<img src="http://a/1.png"><img src="https://a/2.png"><img src="https://a/3.png">)"),
       "https://a/2.png", ""},
      {"logo apart", head("", R"(<img src="https://a/logo.png"><img src="https://a/x.png">)"), "https://a/x.png",
       "https://a/logo.png"},
      {"inline data skipped", head("", R"(<img src="https://a/base64,AAAA"><img src="data:image/png;base64,AA">)"),
       "", ""},
      {"too long a source skipped", head("", "<img src=\"https://a/" + std::string(300, 'x') + "\">"), "", ""},
      {"not searched when the head gave og:image",
       head(R"(<meta property="og:image" content="https://a/og.png">)", R"(<img src="https://a/x.png">)"), "", ""},
  };
  for (const Case &c : cases) {
    OgInfo og = extract(c.page);
    EXPECT_EQ(og.body_image, c.body_image) << c.what;
    EXPECT_EQ(og.logo, c.logo) << c.what;
  }
}

TEST(OpenGraph, TextsAreValidAndCapped) {
  std::string long_title(3000, 'x');
  // The 3-byte euro sign sits at bytes 1021 to 1023, so the cap falls inside it. The title is cut
  // back to the 1021 bytes before it rather than splitting the character.
  long_title.replace(1021, 3, "\xe2\x82\xac");  // a 3-byte character across the cap
  // \x01 is a control byte, and \xc3 is followed by '(', which is not a continuation byte.
  std::string bad = "ok \x01 then \xc3\x28 rest";
  OgInfo og = extract(head("<meta property=\"og:title\" content=\"" + long_title + "\">" +
                           "<meta property=\"og:description\" content=\"" + bad + "\">"));
  EXPECT_EQ(og.title.size(), 1021u);
  EXPECT_EQ(utf8_is_valid(og.description.data(), (uint32_t)og.description.size()), 1);
  // The parser already turns control bytes and bad sequences into U+FFFD.
  EXPECT_EQ(og.description, "ok \xef\xbf\xbd then \xef\xbf\xbd( rest");
  // A URL longer than OG_URL_MAX is dropped whole rather than cut, so image stays empty.
  std::string long_url = "https://a/" + std::string(OG_URL_MAX, 'u');
  EXPECT_EQ(extract(head("<meta property=\"og:image\" content=\"" + long_url + "\">")).image, "");
}

TEST(OpenGraph, DeepAndMarkupHeavyPagesStayBounded) {
  std::string deep;
  for (int i = 0; i < 200000; i++) deep += "<div>";
  // 200000 nested divs still let the title before them be read.
  OgInfo og = extract("<title>deep</title>" + deep);
  EXPECT_EQ(og.html_title, "deep");
  // Over nothing but 5-byte <div> tags, the length og_parse_length reports stops after
  // OG_MARKUP_MAX of them.
  EXPECT_EQ(og_parse_length(deep.data(), deep.size()), (size_t)OG_MARKUP_MAX * 5);
}
