// Uploads over HTTP/2 that stand still in their body, for idle_memory.py: each on a connection of its own (TLS,
// ALPN h2, a distinct X-Forwarded-For so the upload rate limiter admits all of them), a multipart POST to /upload
// whose part head and payload are sent without END_STREAM, and then nothing. Prints "sent" once every body has
// left, then holds the connections until standard input closes.
//
// g++ -O2 -std=c++20 -I tests -o h2_stall bench/h2_stall.cpp -lnghttp2 -lssl -lcrypto
// h2_stall PORT COUNT PAYLOAD_BYTES
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/h2_client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: h2_stall PORT COUNT PAYLOAD_BYTES\n";
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const int count = std::stoi(argv[2]);
  const std::size_t payloadBytes = std::stoull(argv[3]);
  std::mt19937 gen(7);
  std::string payload(payloadBytes, '\0');
  for (char& c : payload) c = static_cast<char>(gen());
  const std::string head =
      "--stall\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"stall.bin\"\r\n\r\n";
  std::vector<std::unique_ptr<qs::testing::H2Client>> clients;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<qs::testing::H2Client>(port);
    const std::string from = "10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    const auto id = c->request("POST", "/upload",
                               {{"content-type", "multipart/form-data; boundary=stall"}, {"x-forwarded-for", from}},
                               head + payload, /*hold=*/true);
    auto& stream = c->stream(id);
    if (!c->runUntil([&] { return stream.outFrom == stream.out.size() && c->flushed(); }, std::chrono::seconds(60))) {
      std::cerr << "upload " << i << " did not get its body out\n";
      return 1;
    }
    clients.push_back(std::move(c));
  }
  std::cout << "sent" << std::endl;
  char ignored;
  while (::read(0, &ignored, 1) > 0) {
  }
  return 0;
}
