// The request reader on bytes alone: its bounds, given at once and in small pieces as a slow
// client sends them, and what reaches a handler.
#include "libs/web/detail/request_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/framing_table.hpp"
#include "tests/support/heap.hpp"

namespace qarn::web::detail {
namespace {

struct Outcome {
  int status = 0;  // the refusal; 0 when the request came whole
  std::optional<Request> request;
};

// Feeds `bytes` `piece` bytes at a time, keeping what the reader leaves untaken as a connection
// does, up to the first request or refusal.
Outcome read_request(std::string_view bytes, std::size_t piece) {
  RequestReader reader;
  std::string buffer;
  for (std::size_t at = 0;;) {
    std::size_t n = std::min(piece, bytes.size() - at);
    buffer.append(bytes.substr(at, n));
    at += n;
    std::size_t taken = 0;
    auto step = reader.feed(buffer, taken);
    buffer.erase(0, taken);
    if (step == RequestReader::Step::kRefused) return {reader.refusal(), std::nullopt};
    if (step == RequestReader::Step::kComplete) return {0, reader.take("192.0.2.1:1")};
    if (at == bytes.size()) return {-1, std::nullopt};  // still waiting
  }
}

TEST(RequestReader, EachBoundIsAnAnswerWhateverThePieces) {
  for (const auto& c : testsupport::framing_cases("/x")) {
    SCOPED_TRACE(c.row);
    for (std::size_t piece : {c.bytes.size(), std::size_t{4093}}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(read_request(c.bytes, piece).status, c.refusal);
    }
  }
}

TEST(RequestReader, HostIsOneNameWithOneValue) {
  struct Case {
    const char* name;
    const char* bytes;
    int status;
  };
  const Case cases[] = {
      {"one Host", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"two Host lines apart", "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\nhost: b\r\n\r\n", 400},
      {"two values in one", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0},
      {"HTTP/1.0 with two", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_request(c.bytes, 1 << 20).status, c.status);
  }
}

// The parser would take a folded line that arrives after the lines before it were read.
TEST(RequestReader, AFoldedLineIsRefusedWhereverTheReadsBreak) {
  std::string bytes = "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\r\n b\r\nX-B: c\r\n\r\n";
  for (std::size_t piece = 1; piece <= bytes.size(); ++piece) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(read_request(bytes, piece).status, 400);
  }
}

TEST(RequestReader, TrailersNeverReachTheHeadersAHandlerReads) {
  auto out = read_request(
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nHost: evil\r\nX-Late: 1\r\n\r\n",
      1 << 20);
  ASSERT_EQ(out.status, 0);
  ASSERT_TRUE(out.request);
  EXPECT_EQ(out.request->body, "hi");
  std::vector<std::string> names;
  for (const auto& h : out.request->headers) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Transfer-Encoding"}));
  EXPECT_EQ(out.request->headers[0].value, "t");
}

// A line (or trailer) that never ends is refused once it passes its bound, not held for ever.
TEST(RequestReader, AnEndlessLineIsRefusedAtItsBound) {
  struct Case {
    const char* name;
    std::string start;
    std::size_t bound;
    int status;
    std::string more = std::string(512, 'a');  // what each read brings
  };
  const std::string chunked = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"request line", "GET /", kRequestLineLimit, 414},
      {"header line", "GET / HTTP/1.1\r\nHost: t\r\nX:", kFieldLimit, 431},
      {"header name", "GET / HTTP/1.1\r\nHost: t\r\n", kFieldLimit, 431},
      {"chunk-size line", chunked + "1;x=", kChunkLineLimit, 400},
      {"chunk-size line after a chunk", chunked + "1\r\na\r\n1;x=", kChunkLineLimit, 400},
      {"trailer line", chunked + "0\r\nX:", kFieldLimit, 431},
      {"trailer lines", chunked + "0\r\n", kTrailerLimit, 431, "X: 123456789\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader reader;
    std::string buffer = c.start;
    std::size_t fed = 0;
    RequestReader::Step step = RequestReader::Step::kNeedMore;
    while (step == RequestReader::Step::kNeedMore && fed < 4 * c.bound) {
      buffer += c.more;
      fed += c.more.size();
      std::size_t taken = 0;
      step = reader.feed(buffer, taken);
      buffer.erase(0, taken);
    }
    EXPECT_EQ(step, RequestReader::Step::kRefused);
    EXPECT_EQ(reader.refusal(), c.status);
    EXPECT_LE(fed, c.bound + 1024);
  }
}

// What the reader says it holds is what the engine's budget counts: a head of many short
// lines takes several times its size, and the count must keep up with it. A reset gives all of
// it back, the room of the fields' copy too, for a connection that lives on after a refusal.
TEST(RequestReader, AHeadIsCountedWithWhatItsFieldsTakeAndGivenBackWhole) {
  for (const std::size_t line : {8, 100, 16000}) {
    SCOPED_TRACE(line);
    std::string head = "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n";
    for (int i = 0; head.size() + line < 1'040'000; ++i) {
      const std::string name = "X-" + std::to_string(i) + ": ";
      head += name + std::string(std::max<std::size_t>(line, name.size() + 3) - name.size() - 2, 'h') + "\r\n";
    }
    head += "\r\n";
    RequestReader reader;
    const std::size_t before = testsupport::heap_in_use();
    std::size_t taken = 0;
    ASSERT_EQ(reader.feed(head, taken), RequestReader::Step::kWantsContinue);
    const std::size_t taking = testsupport::heap_in_use() - before;
    EXPECT_GE(reader.held(), taking);
    EXPECT_LE(reader.held(), 2 * taking);
    reader.reset();
    EXPECT_LT(testsupport::heap_in_use(), before + (16 << 10));
  }
}

}  // namespace
}  // namespace qarn::web::detail
