/*
 * Requests "/" from one engine before and after a pass is published, checking that the route takes
 * a fresh snapshot for each request.
 */
#include <gtest/gtest.h>

#include "cidwatch/cidwatch.hpp"
#include "libs/web/web.hpp"
#include "tests/support/headers.hpp"
#include "tests/support/serve.hpp"

namespace qarn::cidwatch {
namespace {

std::string header(const web::Response& r, std::string_view name) { return testsupport::header_value(r.headers, name); }

web::Response get_root(web::Engine& engine) { return testsupport::serve(engine, "GET", "/"); }

TEST(Route, AnswersTheLastPublishedPass) {
  ProcessMap processMap;
  web::Engine engine;
  mount_routes(engine, processMap);

  auto empty = get_root(engine);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");  // never null
  EXPECT_EQ(header(empty, "Content-Type"), "application/json; charset=utf-8");

  processMap.publish({{"1432", "abc"}, {"1440", "d<e>&"}, {"27", "3"}});
  auto full = get_root(engine);
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, R"([["1432","abc"],["1440","d\u003ce\u003e\u0026"],["27","3"]])");
}

}  // namespace
}  // namespace qarn::cidwatch
