// What the HTTP layer answers and how it reads requests, over raw sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local_http_server.h"

namespace qs::testing {
namespace {

using namespace local_http;

TEST(HttpAnswers, AHandlerThatThrowsGetsA500OrEndsItsCutShortAnswer) {
  http::ServerOptions options = LocalServer::shortTimeouts();
  options.idleTimeout = 30s;
  LocalServer s(options);
  {
    SCOPED_TRACE("nothing sent yet: a 500, and the connection closes");
    RawConnection c(s.port());
    c.send(get("/throw-before"));
    const auto r = c.read(5s);
    EXPECT_THAT(r.data, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_THAT(r.data, HasSubstr("Connection: close\r\n"));
    EXPECT_TRUE(r.closed);
  }
  {
    SCOPED_TRACE("part of the answer sent: the connection closes instead of waiting for the next request");
    RawConnection c(s.port());
    c.send(get("/throw-mid"));
    const auto start = Clock::now();
    const auto r = c.read(15s);
    EXPECT_TRUE(r.closed);
    EXPECT_THAT(r.data, ::testing::EndsWith("\r\n\r\nabc"));
    EXPECT_LT(Clock::now() - start, 10s);  // well inside the idle timeout
  }
}

TEST(HttpAnswers, WireFormOfAnswersAndConnectionReuse) {
  LocalServer s;
  const std::string helloHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n\r\n";
  {
    SCOPED_TRACE("two pipelined requests in one packet, answered in order on the same connection");
    RawConnection c(s.port());
    c.send(get("/hello") + get("/nope"));
    const auto r = c.read(5s, "404 page not found\n");
    EXPECT_EQ(withoutDates(r.data), helloHead + kHello +
                          "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n404 page not found\n");
  }
  {
    SCOPED_TRACE("a request sent one byte at a time");
    RawConnection c(s.port());
    for (char ch : get("/hello")) c.send(std::string(1, ch));
    EXPECT_EQ(withoutDates(c.read(5s, kHello).data), helloHead + kHello);
  }
  {
    SCOPED_TRACE("HEAD: the length of the body that GET would send, and no body");
    RawConnection c(s.port());
    c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello"));
    EXPECT_EQ(withoutDates(c.read(5s, kHello).data), helloHead + helloHead + kHello);
  }
  {
    SCOPED_TRACE("a client that asks to close, and an HTTP/1.0 client, get Connection: close and a close");
    for (const std::string& request : {get("/hello", "Connection: close\r\n"),
                                      std::string("GET /hello HTTP/1.0\r\n\r\n")}) {
      RawConnection c(s.port());
      c.send(request);
      const auto r = c.read(5s);
      EXPECT_TRUE(r.closed);
      EXPECT_EQ(withoutDates(r.data), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                      "Content-Length: 6\r\nConnection: close\r\n\r\n" + kHello);
    }
  }
  {
    SCOPED_TRACE("a body of declared length, partly in the header's packet");
    RawConnection c(s.port());
    c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10000\r\n\r\n" + std::string(3000, 'a'));
    c.send(std::string(7000, 'b') + get("/hello"));
    const auto r = c.read(5s, kHello);
    EXPECT_THAT(withoutDates(r.data),
                StartsWith("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n10000HTTP/1.1 200 OK\r\n"));
  }
}

TEST(HttpRequests, FieldsAndBodiesReachTheHandlerAsSent) {
  LocalServer s;
  // Only the fields and body of the request they answer: each connection serves two requests in a row, the
  // second with fewer fields than the first.
  const std::string plain = "GET /inspect HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string plainText = "GET /inspect path=/inspect query=\nHost: t\n";
  std::string chunkedBody;
  for (int i = 0; i < 2500; ++i) chunkedBody += static_cast<char>('a' + i % 26);
  const struct {
    std::string name;
    std::vector<std::string> packets;
    std::string seen;            // what the handler of the first request was given
    std::string interim = "";    // sent before the first answer
  } cases[] = {
      {"fields keep their order, spelling and repeats; an unknown method and the query as sent",
       {"BREW /inspect?a=1&b=%20 HTTP/1.1\r\nHost: t\r\nx-lower: one\r\nX-Lower: two\r\nACCEPT:  */* \r\n\r\n" +
        plain},
       "BREW /inspect?a=1&b=%20 path=/inspect query=a=1&b=%20\nHost: t\nx-lower: one\nX-Lower: two\nACCEPT: */*\n"},
      {"a chunked body split across packets, with a chunk extension and a trailer",
       {"POST /inspect HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhel",
        "lo\r\n9c4\r\n" + chunkedBody + "\r\n0\r\nX-Trailer: t\r\n\r\n" + plain},
       "POST /inspect path=/inspect query=\nHost: t\nTransfer-Encoding: chunked\nhello" + chunkedBody},
      {"a client that waits for 100 Continue before its body",
       {"PUT /inspect HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", "body" + plain},
       "PUT /inspect path=/inspect query=\nHost: t\nExpect: 100-continue\nContent-Length: 4\nbody",
       "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  const auto answer = [](const std::string& text) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(s.port());
    for (const std::string& packet : c.packets) {
      conn.send(packet);
      ASSERT_TRUE(waitUntilServerHasRead(s.port(), conn));  // each packet a read of its own
    }
    const std::string last = answer(plainText);
    EXPECT_EQ(withoutDates(conn.read(5s, last).data), c.interim + answer(c.seen) + last);
  }
}

// A keep-alive connection waits for its next request on epoll alone once a read has emptied its socket; an
// end of stream that came in the same read as the request raises no further event, and must still close the
// connection well before the idle timeout.
TEST(HttpAnswers, AClientThatStopsSendingIsClosedPromptlyAndAQuietOneStillAnswered) {
  http::ServerOptions options = LocalServer::shortTimeouts();
  options.idleTimeout = 30s;
  LocalServer s(options);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n\r\n" + kHello;
  for (const std::string& requests : {get("/hello"), get("/hello") + get("/hello")}) {
    SCOPED_TRACE(requests.size());
    RawConnection c(s.port());
    c.send(requests);
    c.finishSending();
    const auto sent = Clock::now();
    const auto r = c.read(15s);
    EXPECT_TRUE(r.closed);
    EXPECT_LT(Clock::now() - sent, 10s);
    EXPECT_EQ(withoutDates(r.data), requests.size() > get("/hello").size() ? answer + answer : answer);
  }
  {
    SCOPED_TRACE("requests after pauses longer than the server's check of a waiting connection");
    RawConnection c(s.port());
    for (int i = 0; i < 3; ++i) {
      c.send(get("/hello"));
      EXPECT_EQ(withoutDates(c.read(5s, kHello).data), answer);
      std::this_thread::sleep_for(300ms);
    }
    c.finishSending();
    const auto sent = Clock::now();
    EXPECT_TRUE(c.read(15s).closed);
    EXPECT_LT(Clock::now() - sent, 10s);
  }
}

TEST(HttpAnswers, MalformedAndOversizedHeadersAreRefused) {
  http::ServerOptions options = LocalServer::shortTimeouts();
  options.maxHeaderBytes = 8 * 1024;
  LocalServer s(options);
  const struct {
    std::string request;
    std::string answerStart;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(9000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"this is not http\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /hello HTTP/1.1\r\nBad Header Line\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    RawConnection conn(s.port());
    conn.send(c.request);
    const auto r = conn.read(5s);
    EXPECT_TRUE(r.closed);
    EXPECT_THAT(r.data, StartsWith(c.answerStart));
  }
}

TEST(HttpAnswers, EveryAnswerCarriesOneDateOfNow) {
  http::ServerOptions options = LocalServer::shortTimeouts();
  options.maxHeaderBytes = 8 * 1024;
  LocalServer s(options);
  const struct {
    std::string name;
    std::string request;
    std::string answerStart;
  } cases[] = {
      {"an answer", get("/hello"), "HTTP/1.1 200 OK\r\n"},
      {"the head of one", "HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"not found", get("/nope"), "HTTP/1.1 404 Not Found\r\n"},
      {"a handler that failed", get("/throw-before"), "HTTP/1.1 500 Internal Server Error\r\n"},
      {"a handler with a Date of its own", get("/own-date"), "HTTP/1.1 200 OK\r\n"},
      {"a header too large", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(9000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a request that cannot be parsed", "this is not http\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(s.port());
    conn.send(c.request);
    const std::string data = conn.read(5s, "\r\n\r\n").data;
    EXPECT_THAT(data, StartsWith(c.answerStart));
    EXPECT_TRUE(datedNow(data.substr(0, data.find("\r\n\r\n") + 2))) << data;
  }
}

}  // namespace
}  // namespace qs::testing
