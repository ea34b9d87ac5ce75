// GET "/cidwatch" against a stand-in cidwatch (our own HTTP engine on TCP) and against nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/containers/containers.hpp"
#include "backend/containers/detail/relay.hpp"
#include "tests/support/raw_peer.hpp"
#include "tests/support/serve.hpp"
#include "tests/support/web_client.hpp"

namespace qarn::containers {
namespace {

using ::testing::StartsWith;

std::string header(const web::Response& r, std::string_view name) { return testsupport::header_value(r.headers, name); }

class StandIn {
 public:
  StandIn(int status, std::string content_type, std::string body) {
    // Captured by copy, because the handler runs for later requests, when the constructor's
    // parameters are gone.
    served_.engine.get("/", [=](web::Context& c) { c.data(status, content_type, body); });
    served_.start();
  }
  std::string url() const { return served_.url("/"); }

 private:
  testsupport::Served served_;
};

// Mounts the relay on a throwaway lab engine and returns what a client of that engine receives.
// The handler captures by reference, so client and url must live until serve returns.
web::Response relayed(const std::string& url, http::Client& client) {
  web::Engine lab;
  lab.get("/cidwatch", [&](web::Context& c) { detail::relay_cidwatch(c, client, url); });
  return testsupport::serve(lab, "GET", "/cidwatch");
}

// Uses a new client for each call, so no connection carries over from one call to the next; a test
// of reuse passes its own client.
web::Response relayed(const std::string& url) {
  http::Client client;
  return relayed(url, client);
}

struct Answer {
  int status;
  std::string content_type;
  std::string body;
};

// GoogleTest prints a parameter through this. It gives the body's size only, since a body may hold
// a NUL or bytes that are not UTF-8.
void PrintTo(const Answer& a, std::ostream* os) { *os << a.status << " with " << a.body.size() << " bytes"; }

class Relay : public ::testing::TestWithParam<Answer> {};

TEST_P(Relay, CopiesTheBodyWithStatus200AndItsOwnContentType) {
  StandIn cidwatch(GetParam().status, GetParam().content_type, GetParam().body);
  auto r = relayed(cidwatch.url());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.body, GetParam().body);
}

// The 500 and 404 rows must still come out as 200 with their body unchanged. The last body holds
// an invalid UTF-8 byte, a NUL and a line break; its length of 12 is given because a plain C
// string would end at the NUL, after 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Answers, Relay,
    ::testing::Values(Answer{200, "application/json; charset=utf-8", R"([["1432","4f0c"],["1440","9a1b"]])"},
                      Answer{200, "application/json; charset=utf-8", "[]"},
                      Answer{500, "text/plain; charset=utf-8", "scan failed"},
                      Answer{404, "text/plain", "404 page not found"},
                      Answer{200, "application/octet-stream", std::string("<&>\xff\x00\r\n tail", 12)}));

TEST(Relay, KeepsItsConnectionToCidwatch) {
  testsupport::Served cidwatch;  // answers with the lab's end of the connection
  // The body is the address and port the request came from. A second connection would normally
  // have another port, so equal bodies show that the first connection was used again.
  cidwatch.engine.get("/", [](web::Context& c) { c.text(200, c.request().remote_address); });
  cidwatch.start();
  http::Client client;
  auto first = relayed(cidwatch.url("/"), client);
  auto second = relayed(cidwatch.url("/"), client);
  EXPECT_THAT(first.body, StartsWith("127.0.0.1:"));
  EXPECT_EQ(second.body, first.body);
}

TEST(RelayFails, WithTheErrorsTextWhenNothingAnswers) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/";
  auto r = relayed(url);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(r.body, StartsWith("GET " + url + ": Failed to connect to 127.0.0.1 port"));

  // The top-level name "invalid" is reserved and never resolves, so this request fails at name
  // lookup, while the one above fails at connecting.
  r = relayed(cidwatch_url("cidwatch.invalid"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "GET http://cidwatch.invalid:8080/: Could not resolve host: cidwatch.invalid");
}

// An answer that breaks off inside its head is no answer; one that breaks off in its body is
// passed on as far as it came.
TEST(RelayFails, OnlyBeforeTheHeadIsComplete) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string body;  // a prefix when failed
  };
  // Only the last row gets past the blank line that ends the head. It promises 100 bytes and
  // delivers 6, and those 6 are relayed with status 200; the other two rows end in 500.
  const Case cases[] = {
      {"nothing", "", 500, "Empty reply from server"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Ty", 500, "Server returned nothing (no headers, no data)"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[[\"1\",", 200, "[[\"1\","},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawPeer cidwatch(c.bytes);
    auto r = relayed(cidwatch.url());
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) EXPECT_EQ(r.body, c.body);
    else EXPECT_THAT(r.body, StartsWith("GET " + cidwatch.url() + ": " + c.body));
  }
}

}  // namespace
}  // namespace qarn::containers
