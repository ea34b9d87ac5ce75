// The page's pure parts: viewer command lines, proxy paths, link rewriting, templates.
#include <random>

#include <gtest/gtest.h>

#include "backend/qarnpprof/detail/pages.hpp"
#include "backend/qarnpprof/detail/reverse_proxy.hpp"
#include "backend/qarnpprof/detail/viewer.hpp"

namespace qarn::qarnpprof::detail {
namespace {

TEST(ViewerCommand, PutsThePortAndTheFileInThatOrder) {
  struct Case {
    const char* setting;
    const char* expected;
  };
  // In the fourth case "%%" becomes "%", the port and the file fill the first two verbs, and the
  // last "%d" stays as text because no value is left. In the fifth "%x" takes no value and the
  // lone "%" at the end is kept.
  const Case cases[] = {
      {"go tool pprof -http=127.0.0.1:%d -no_browser %s", "go tool pprof -http=127.0.0.1:20001 -no_browser /tmp/sockdir-1"},
      {"go tool trace -http=127.0.0.1:%d %s", "go tool trace -http=127.0.0.1:20001 /tmp/sockdir-1"},
      {"viewer %s %d", "viewer 20001 /tmp/sockdir-1"},  // values go in order, whatever the verb
      {"v 100%% %d %s %d", "v 100% 20001 /tmp/sockdir-1 %d"},
      {"v %x %d%", "v %x 20001%"},
  };
  for (const auto& c : cases) EXPECT_EQ(viewer_command(c.setting, 20001, "/tmp/sockdir-1"), c.expected) << c.setting;
}

TEST(ReverseProxyPath, JoinsWithExactlyOneSlash) {
  struct Case {
    const char *a, *b, *joined;
  };
  // A slash on both sides loses one ("/ui/" and "/x" give "/ui/x"), and none on either side gains
  // one ("/ui" and "" give "/ui/"). The last case matters once the path follows a host and port:
  // without the slash, "@" would turn these into the user part of the address.
  const Case cases[] = {
      {"/ui", "", "/ui/"},        {"/ui", "/flamegraph2", "/ui/flamegraph2"}, {"/ui/", "/x", "/ui/x"},
      {"/ui/", "x", "/ui/x"},     {"", "", "/"},                             {"", "/x", "/x"},
      {"", "@evil/x", "/@evil/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(single_joining_slash(c.a, c.b), c.joined) << c.a << " + " << c.b;
}

TEST(InterceptTransport, MakesAbsoluteLinksRelative) {
  struct Case {
    const char *in, *out;
  };
  // Two patterns change: an equals sign, double quote and slash, and a single quote before
  // "/jsontrace". Full addresses, links that are relative already and other single-quoted paths
  // stay. The last case has two matches back to back.
  const Case cases[] = {
      {R"(<a href="/trace">)", R"(<a href="./trace">)"},
      {R"(src="/a" href="/b")", R"(src="./a" href="./b")"},
      {R"(x('/jsontrace?start=1'))", R"(x('./jsontrace?start=1'))"},
      {R"(href="./already" href="http://h/x" href='/single')", R"(href="./already" href="http://h/x" href='/single')"},
      {R"(="/="/)", R"(="./="./)"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_links(c.in), c.out) << c.in;
}

// The one-pass rewriting against the two replacements made one after the other.
TEST(InterceptTransport, RewritesLikeTwoReplacementsInTurn) {
  auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
  };
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  // Fragments of both patterns, so that random joins give whole, broken and adjacent matches.
  const std::string pieces[] = {"=", "\"", "'", "/", "/jsontrace", "jsontrace", "x", "./"};
  for (int round = 0; round < 20000; ++round) {
    std::string html;
    for (int n = std::uniform_int_distribution(0, 12)(random); n > 0; --n)
      html += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
    const std::string expected = replace_all(replace_all(html, "=\"/", "=\"./"), "'/jsontrace", "'./jsontrace");
    ASSERT_EQ(relative_links(html), expected) << html;
  }
}

TEST(Pages, RenderFromTheEmbeddedTemplates) {
  auto pages = Pages::parse(templFs());
  ASSERT_TRUE(pages) << pages.error().message();
  auto go = pages->go("0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(go);
  EXPECT_NE(go->find(R"("/api/0f8fad5b-d9cb-469f-a165-70867728950e/flamegraph2")"), std::string::npos);
  EXPECT_NE(go->find("加载网页失败，请尝试手动拷贝URL，判断sockurl中链接是否正常"), std::string::npos);
  EXPECT_NE(go->find("1000"), std::string::npos);

  PprofExport list;
  // The quotes test two escapings: the name is escaped as HTML text, the address as a query value
  // inside a link, where "&" becomes %26 and "/" stays.
  list.SysSocks.push_back({.SockName = "a\"b", .SockUrl = "https://h/x?y=\"1\"&z='2'"});
  auto index = pages->index(list);
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<b>a&quot;b</b>"), std::string::npos);
  EXPECT_NE(index->find("sockurl=https%3A//h/x%3Fy%3D%221%22%26z%3D%272%27/heap\""), std::string::npos) << *index;
}

TEST(Pages, RefuseTemplatesThatDoNotParseOrAreMissing) {
  // index.html comes first and ends the parse, so go.html plays no part in the message.
  const EmbeddedFile broken[] = {{"index.html", "{{#Section}} never closed"}, {"go.html", "{{uuid}}"}};
  auto a = Pages::parse(broken);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "template: index.html: does not parse");
  // other.txt is skipped for its suffix and index.html parses, which leaves go.html as the
  // template reported missing.
  const EmbeddedFile missing[] = {{"index.html", "x"}, {"other.txt", "y"}};
  auto b = Pages::parse(missing);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "template: no template \"go.html\"");
}

}  // namespace
}  // namespace qarn::qarnpprof::detail
