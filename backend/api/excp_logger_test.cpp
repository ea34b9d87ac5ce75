/*
 * Sends requests through an engine that has only the logging middleware and compares what reaches
 * standard error with the expected message. One test runs a table of statuses, including answers
 * that must log nothing; the other fixes the exact line ending when a failed request has no
 * private errors.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "backend/api/api.hpp"
#include "libs/log/log.hpp"

namespace qarn::api {
namespace {

// The message part of a process-logger line: after the caller's "() ", without the padding.
std::string message_of(const std::string& line) {
  const auto start = line.find("() ");
  // Returning the whole line makes the failed comparison show what was printed.
  if (start == std::string::npos) return "<no process-logger line: " + line + ">";
  std::string m = line.substr(start + 3);
  while (!m.empty() && (m.back() == ' ' || m.back() == '\n')) m.pop_back();
  return m;
}

TEST(ExcpLogger, LogsAnswersOf400AndMore) {
  log::configure();
  web::Engine engine;
  engine.use(excpLogger());
  engine.get("/sysinfo", [](web::Context& c) { c.json(200, 1); });
  engine.get("/fails", [](web::Context& c) { c.text(500, "rpc error: code = Unavailable desc = down"); });
  // JSON has no NaN, so the 200 asked for here becomes a 500 with a private error, the one case
  // that logs an error listing.
  engine.get("/nan", [](web::Context& c) { c.json(200, std::nan("")); });

  const struct {
    std::string method, target;
    int status;
    std::string logged;  // empty: nothing logged
  } cases[] = {
      {"GET", "/sysinfo", 200, ""},
      {"GET", "/sysinfo/", 301, ""},
      {"POST", "/sysinfo", 404, "404 POST /sysinfo"},
      {"GET", "/fails?x=1", 500, "500 GET /fails"},
      {"GET", "/nan", 500, "500 GET /nan Error #01: json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    web::Request r;
    r.method = c.method;
    r.target = c.target;
    // Without a "?" find gives npos and substr keeps the whole target; "/fails?x=1" becomes
    // "/fails", the form the log shows.
    r.path = c.target.substr(0, c.target.find('?'));
    // Capturing per request keeps one case's output out of the next comparison.
    testing::internal::CaptureStderr();
    const auto answer = engine.serve_for_test(r);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (c.logged.empty()) {
      EXPECT_EQ(err, "") << c.target;
      continue;
    }
    EXPECT_NE(err.find("\x1b[31mERRO\x1b[0m["), std::string::npos) << err;
    EXPECT_EQ(message_of(err), c.logged) << c.target;
  }
}

TEST(ExcpLogger, EmptyErrorListingLeavesATrailingBlank) {
  log::configure();
  web::Engine engine;
  engine.use(excpLogger());
  web::Request r;
  r.method = "POST";
  // A path this long leaves no column padding, which would otherwise hide the message's own
  // trailing blank.
  r.target = r.path = "/a/path/longer/than/the/padding/of/the/message/column";
  testing::internal::CaptureStderr();
  engine.serve_for_test(r);
  const std::string err = testing::internal::GetCapturedStderr();
  // The message's own trailing blank, then the line form's blank before the line end.
  EXPECT_TRUE(err.ends_with("() 404 POST " + r.path + "  \n")) << err;
}

}  // namespace
}  // namespace qarn::api
