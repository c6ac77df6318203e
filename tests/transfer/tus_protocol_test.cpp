// The resumable endpoint against the protocol's rules for each request, over HTTP/1.1 and HTTP/2: the fields of
// every answer, the metadata it accepts, and what a client may send that this server does not serve.
#include "tus_fixture.h"

namespace qs::testing {
namespace {

using transfer::MetadataToken;

TEST(TusProtocol, MetadataIsReadPairByPair) {
  using State = MetadataToken::State;
  struct Case {
    const char* name;
    std::string field;
    State state;
    std::string token;
  };
  for (const Case& c : {
           Case{"the token alone", "token " + base64("abc"), State::Present, "abc"},
           Case{"several pairs, the token among them", "filename " + base64("a.bin") + ",token " + base64("abc") +
                                                           ",filetype " + base64("x/y"),
                State::Present, "abc"},
           Case{"keys without a value, with and without the space", "is_confidential,token " + base64("abc") + ",x ",
                State::Present, "abc"},
           Case{"spaces around the pairs", "  filename " + base64("a") + " ,  token " + base64("abc") + "  ",
                State::Present, "abc"},
           Case{"no field", "", State::Missing, ""},
           Case{"no token key", "filename " + base64("a"), State::Missing, ""},
           Case{"a token key without a value", "token,filename " + base64("a"), State::Missing, ""},
           Case{"a token value that is no base64", "token dG9r!!", State::Malformed, ""},
           Case{"another value that is no base64", "filename a!b,token " + base64("abc"), State::Invalid, ""},
           Case{"a value with a space inside", "filename ab cd,token " + base64("abc"), State::Invalid, ""},
           Case{"a key twice", "token " + base64("abc") + ",token " + base64("def"), State::Invalid, ""},
           Case{"an empty pair", "token " + base64("abc") + ",,filename " + base64("a"), State::Invalid, ""},
       }) {
    SCOPED_TRACE(c.name);
    const MetadataToken t = transfer::tokenFromMetadata(c.field);
    EXPECT_EQ(t.state, c.state);
    EXPECT_EQ(t.token, c.token);
  }
}

struct Transport {
  const char* name;
  bool tls;
  std::vector<std::string> curlArgs;
  std::string scheme;
};
const std::vector<Transport> kTransports = {{"HTTP/1.1", false, {}, "http"},
                                            {"HTTP/2", true, {"-k", "--http2"}, "https"}};

// What each kind of request is answered, field by field; "-" stands for a field the answer must not carry.
TEST(TusProtocol, EveryAnswerCarriesTheProtocolsFieldsAndNoLengthWithoutContent) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    EndpointFixture f(1 << 20, t.tls);
    TusDriver tus(f, t.curlArgs, t.scheme);
    const TusAnswer created = tus.create(kTusToken, 20);
    ASSERT_EQ(created.status, 201);
    const std::string id = TusDriver::idOf(created);
    const std::string at = "/upload/tus/" + id;
    const auto ten = f.payload("ten.bin", 10);
    struct Case {
      const char* name;
      std::string method, path;
      std::vector<std::string> fields;
      bool body;
      int status;
      std::map<std::string, std::string> expected;
    };
    const std::string offsetStream = "Content-Type: application/offset+octet-stream";
    for (const Case& c : {
             Case{"discovery", "OPTIONS", "/upload/tus", {}, false, 204,
                  {{"tus-version", "1.0.0"}, {"tus-max-size", "34359738368"}, {"content-length", "-"}}},
             Case{"state", "HEAD", at, {}, false, 200,
                  {{"upload-offset", "0"}, {"upload-length", "20"}, {"cache-control", "no-store"},
                   {"upload-expires", transfer::httpDate(f.clock.wallNow() + 6h)}}},
             Case{"state of an unknown id", "HEAD", "/upload/tus/ffffffffffffffffffffffffffffffff", {}, false, 404,
                  {{"upload-offset", "-"}, {"cache-control", "no-store"}}},
             Case{"state of a path that is no id", "HEAD", "/upload/tus/nope", {}, false, 404,
                  {{"upload-offset", "-"}, {"cache-control", "no-store"}}},
             Case{"an append", "PATCH", at, {offsetStream, "Upload-Offset: 0"}, true, 204,
                  {{"upload-offset", "10"}, {"upload-expires", transfer::httpDate(f.clock.wallNow() + 6h)},
                   {"content-length", "-"}}},
             Case{"an append through a POST that names PATCH", "POST", at,
                  {offsetStream, "Upload-Offset: 10", "X-HTTP-Method-Override: PATCH"}, true, 204,
                  {{"upload-offset", "20"}, {"content-length", "-"}}},
             Case{"another method on an upload", "PUT", at, {}, false, 405,
                  {{"allow", "HEAD, PATCH, DELETE, OPTIONS"}}},
             Case{"another method on the creation path", "GET", "/upload/tus", {}, false, 405,
                  {{"allow", "POST, OPTIONS"}}},
             Case{"a finished upload", "HEAD", at, {}, false, 404, {{"upload-offset", "-"}}},
         }) {
      SCOPED_TRACE(c.name);
      const TusAnswer a = tus.send(c.method, c.path, c.fields, c.body ? std::optional(ten) : std::nullopt);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.header("tus-resumable"), "1.0.0");
      for (const auto& [name, value] : c.expected) {
        if (value == "-") EXPECT_EQ(a.headers.count(name), 0u) << name;
        else EXPECT_EQ(a.header(name), value) << name;
      }
    }
    {
      SCOPED_TRACE("termination through a POST that names DELETE, and its 204 without a length");
      const std::string other = TusDriver::idOf(tus.create("another-token", 20));
      const TusAnswer a = tus.send("POST", "/upload/tus/" + other, {"X-HTTP-Method-Override: DELETE"});
      EXPECT_EQ(a.status, 204);
      EXPECT_EQ(a.headers.count("content-length"), 0u);
      EXPECT_EQ(tus.send("HEAD", "/upload/tus/" + other).status, 404);
      EXPECT_FALSE(std::filesystem::exists(f.paths.uploads / ("resumable_" + other + ".part")));
    }
  }
}

TEST(TusProtocol, ANoContentAnswerOverHttp1HasNoLengthAndKeepsTheConnection) {
  EndpointFixture f;
  RawConnection c(f.port());
  c.send("OPTIONS /upload/tus HTTP/1.1\r\nHost: x\r\n\r\nOPTIONS /upload/tus HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answers = c.read(5s, "Tus-Max-Size: 34359738368\r\n\r\nHTTP/1.1 204").data;
  EXPECT_THAT(answers, ::testing::StartsWith("HTTP/1.1 204 No Content\r\n"));
  EXPECT_THAT(answers, ::testing::Not(HasSubstr("Content-Length")));
}

TEST(TusProtocol, CreationsAskingForWhatIsNotAnnouncedOrWithBrokenMetadataAreRefused) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    EndpointFixture f(1 << 20, t.tls);
    TusDriver tus(f, t.curlArgs, t.scheme);
    const std::string token = "Upload-Metadata: token " + base64(kTusToken);
    struct Case {
      const char* name;
      std::vector<std::string> fields;
      int status;
      std::string body;
      std::string logged;
    };
    const std::string deferred = "Upload-Length is required: deferred lengths and concatenation are not supported.\n";
    for (const Case& c : {
             Case{"a deferred length", {"Upload-Defer-Length: 1", token}, 400, deferred,
                  "Request from 127.0.0.1 rejected: Unsupported tus extension"},
             Case{"a deferred length beside a length", {"Upload-Length: 10", "Upload-Defer-Length: 1", token}, 400,
                  deferred, "Request from 127.0.0.1 rejected: Unsupported tus extension"},
             Case{"a partial upload of a concatenation", {"Upload-Length: 10", "Upload-Concat: partial", token}, 400,
                  deferred, "Request from 127.0.0.1 rejected: Unsupported tus extension"},
             Case{"another pair that is no base64",
                  {"Upload-Length: 10", "Upload-Metadata: filename %%%,token " + base64(kTusToken)}, 400,
                  "Upload-Metadata is invalid.\n", "Request from 127.0.0.1 rejected: Invalid Upload-Metadata"},
             Case{"a key twice",
                  {"Upload-Length: 10", "Upload-Metadata: token " + base64(kTusToken) + ",token " + base64("x")},
                  400, "Upload-Metadata is invalid.\n", "Request from 127.0.0.1 rejected: Invalid Upload-Metadata"},
         }) {
      SCOPED_TRACE(c.name);
      f.capture.clear();
      f.protection.rateLimiter.table().lock()->clear();
      const TusAnswer a = tus.send("POST", "/upload/tus", c.fields);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.header("tus-resumable"), "1.0.0");
      EXPECT_THAT(f.capture.messages("UPLOAD-ERR"), ElementsAre(c.logged));
    }
    EXPECT_TRUE(f.resumable.listAll()->empty());
    {
      SCOPED_TRACE("several pairs and a key without a value make an upload under the token");
      const TusAnswer a = tus.send("POST", "/upload/tus",
                                   {"Upload-Length: 10", "Upload-Metadata: filename " + base64("a.bin") +
                                                             ",is_confidential,token " + base64(kTusToken)});
      EXPECT_EQ(a.status, 201);
      EXPECT_EQ(f.resumable.listAll()->at(0).token, kTusToken);
    }
  }
}

}  // namespace
}  // namespace qs::testing
