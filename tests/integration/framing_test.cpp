// How the real server frames request bodies: framings a proxy in front could read differently are refused and
// nothing behind them is served; a short body the handler leaves unread is dropped so the next request on the
// connection is served.
#include "tls_fixture.h"

namespace qs::testing {
namespace {
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(RequestFraming, AmbiguousBodiesAreRefusedAndNothingBehindThemIsServed) {
  PlainServer s;
  ASSERT_TRUE(s.ready());
  const std::string head = "POST /nowhere HTTP/1.1\r\nHost: t\r\n";
  // Each body, read by another rule than the server's, would end before the request behind it.
  const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"coding gzip", head + "Transfer-Encoding: gzip\r\n\r\n" + chunkedBody},
      {"coding identity", head + "Transfer-Encoding: identity\r\n\r\n" + chunkedBody},
      {"chunked not last", head + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunkedBody},
      {"chunked twice", head + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunkedBody},
      {"a look-alike", head + "Transfer-Encoding: xchunked\r\n\r\n" + chunkedBody},
      {"second line not chunked", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + chunkedBody},
      {"length then chunked", head + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody},
      {"chunked then length", head + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + chunkedBody},
      {"gzip then length", head + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n" + chunkedBody},
      {"chunked in HTTP/1.0", "POST /nowhere HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody},
      {"blank before the colon", head + "Transfer-Encoding : chunked\r\n\r\n" + chunkedBody},
      {"two lengths", head + "Content-Length: 3\r\nContent-Length: 30\r\n\r\nabc"},
      {"signed length", head + "Content-Length: +3\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    RawConnection conn(s.port);
    conn.send(c.request + kVersionRequest);
    const auto r = conn.read(10s);
    EXPECT_THAT(r.data, StartsWith("HTTP/1.1 400 Bad Request\r\n")) << c.name;
    EXPECT_EQ(count(r.data, "HTTP/1.1"), 1u) << c.name << ": " << r.data;
    EXPECT_TRUE(r.closed) << c.name;
  }
  // The same connection goes on after a body framed one way only.
  RawConnection conn(s.port);
  conn.send(head + "Transfer-Encoding: chunked\r\n\r\n" + chunkedBody + kVersionRequest);
  const auto r = conn.read(10s, kVersionDocument);
  EXPECT_THAT(r.data, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(r.data, HasSubstr(kVersionDocument));
}

TEST(RequestFraming, AShortUnreadBodyIsDroppedAndTheNextRequestServedALongOneClosesTheConnection) {
  PlainServer s;
  ASSERT_TRUE(s.ready());
  const std::string post = "POST /version HTTP/1.1\r\nHost: t\r\n";
  const struct {
    const char* name;
    std::string request;
    bool nextServed;
  } cases[] = {
      {"declared length", post + "Content-Length: 11\r\n\r\nhello world", true},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true},
      {"64 KiB", post + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'x'), true},
      {"over 64 KiB", post + "Content-Length: 65537\r\n\r\n" + std::string(65537, 'x'), false},
      {"long chunked", post + "Transfer-Encoding: chunked\r\n\r\n20000\r\n" + std::string(0x20000, 'x') + "\r\n0\r\n\r\n",
       false},
      // A client that waits for "100 Continue" does not send its body after a final answer.
      {"withheld", post + "Content-Length: 11\r\nExpect: 100-continue\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    RawConnection conn(s.port);
    conn.send(c.request + kVersionRequest);
    if (c.nextServed) {
      // Both answers, and the connection still open for more.
      std::string data;
      for (const auto end = std::chrono::steady_clock::now() + 10s;
           count(data, kVersionDocument) < 2 && std::chrono::steady_clock::now() < end;) {
        const auto piece = conn.read(100ms);
        data += piece.data;
        ASSERT_FALSE(piece.closed) << c.name;
      }
      EXPECT_THAT(data, StartsWith("HTTP/1.1 200 OK\r\n")) << c.name;
      EXPECT_EQ(count(data, "HTTP/1.1 200 OK"), 2u) << c.name;
      EXPECT_TRUE(answersVersion(conn)) << c.name;
    } else {
      const auto r = conn.read(10s);
      EXPECT_THAT(r.data, StartsWith("HTTP/1.1 200 OK\r\n")) << c.name;
      EXPECT_EQ(count(r.data, "HTTP/1.1"), 1u) << c.name;
      EXPECT_TRUE(r.closed) << c.name;
    }
  }
}

}  // namespace
}  // namespace qs::testing
