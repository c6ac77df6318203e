// The file header's JSON, the local name a receiver derives from it, and the link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ece/ece_errors.h"
#include "ece/file_header.h"
#include "ece/link.h"

namespace qs::ece {
namespace {

TEST(FileHeaderJson, AcceptsTheThreeMembersAndIgnoresOthers) {
  EXPECT_EQ(parseFileHeaderJson(R"({"type":"a/b","size":12,"name":"x y.txt","extra":[1]})").value(),
            (FileHeader{"x y.txt", 12, "a/b"}));
  EXPECT_EQ(parseFileHeaderJson(R"({"name":"\u00e9t\u00e9","size":0,"type":""})").value().name, "\xc3\xa9t\xc3\xa9");
}

TEST(FileHeaderJson, RefusesWhatIsNotTheObjectItMustBe) {
  for (const char* json : {"", "[]", "\"name\"", R"({"size":1,"type":"t"})", R"({"name":1,"size":1,"type":"t"})",
                           R"({"name":"n","size":-1,"type":"t"})", R"({"name":"n","size":1.5,"type":"t"})",
                           R"({"name":"n","size":"1","type":"t"})", R"({"name":"n","size":1})",
                           R"({"name":"n","size":9007199254740992,"type":"t"})", "{\"name\":\"\xff\",\"size\":1,\"type\":\"t\"}"}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(parseFileHeaderJson(json).error().code, make_error_code(EceErrc::BadFileHeader));
  }
}

TEST(FileHeaderJson, EncodesCompactlyInTheOrderOfTheFormatAndRefusesAHugeName) {
  const auto bytes = encodeFileHeader({"d\xc3\xa9j\xc3\xa0 \"vu\".txt", 7, "text/plain"}).value();
  const std::string text(bytes.begin() + 4, bytes.end());
  EXPECT_EQ(text, "{\"name\":\"d\xc3\xa9j\xc3\xa0 \\\"vu\\\".txt\",\"size\":7,\"type\":\"text/plain\"}");
  EXPECT_EQ(bytes[3], text.size());
  EXPECT_FALSE(encodeFileHeader({std::string(4100, 'n'), 1, "t"}));
}

TEST(LocalFileName, KeepsOnlyTheLastPartAndRefusesNamesThatAreNoFile) {
  const std::vector<std::pair<std::string, std::string>> kept{
      {"report.pdf", "report.pdf"}, {"../../etc/passwd", "passwd"}, {"/abs/path/a.txt", "a.txt"},
      {"C:\\Users\\x\\b.doc", "b.doc"}, {"..hidden", "..hidden"}, {"sp ace", "sp ace"}};
  for (const auto& [name, local] : kept) EXPECT_EQ(localFileName(name).value(), local) << name;
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "dir/", "a/..", "x\\.", "a\nb",
                                                         std::string("a\0b", 3), "del\x7f"})
    EXPECT_EQ(localFileName(name).error().code, make_error_code(EceErrc::UnsafeName)) << name;
}

TEST(TransferLink, ParsesWhatItFormatsAndRefusesMalformedLinks) {
  Secret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xF0 + i);
  const std::string link = formatLink("https://files.example:8443/", secret);
  const Link parsed = parseLink(link).value();
  EXPECT_EQ(parsed.base, "https://files.example:8443/");
  EXPECT_EQ(parsed.secret, secret);
  EXPECT_EQ(parseLink("http://localhost:8080#AAECAwQFBgcICQoLDA0ODw").value().base, "http://localhost:8080/");
  for (const char* bad : {"AAECAwQFBgcICQoLDA0ODw", "http://localhost:8080/", "ftp://h/#AAECAwQFBgcICQoLDA0ODw",
                          "http:///#AAECAwQFBgcICQoLDA0ODw", "http://h/#AAECAwQFBgcICQoLDA0OD",
                          "http://h/#AAECAwQFBgcICQoLDA0ODw==", "http://h/#AAECAwQFBgcICQoLDA0ODwAA",
                          "http://h/#AAECAwQFBgcICQoLDA0OD+"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseLink(bad).error().code, make_error_code(EceErrc::BadLink));
  }
}

}  // namespace
}  // namespace qs::ece
