#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "http/server.h"
#include "core/paths.h"
#include "protection/protection.h"
#include "storage/storage.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/faulty_snapshot_files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "transfer/endpoints.h"
#include "transfer/tus_endpoint.h"
#include "transfer_db/resumable_uploads.h"
#include "transfer_db/transfer_db.h"
#include "transfer/version_endpoint.h"

namespace qs::testing {

// The transfer endpoints on a real HTTP server on 127.0.0.1 in this process, with a fake clock, canned disk
// figures and a small upload cap, driven by curl. With tls the server speaks TLS (a self-signed certificate,
// HTTP/2 and HTTP/1.1) for clients of the tests' own.
class EndpointFixture {
 public:
  // runBlocking: where the blocking jobs run; empty: in place, on the server's thread.
  explicit EndpointFixture(std::uint64_t maxBodyBytes = 1 << 20, bool tls = false, std::size_t tusMaxPerAddress = 10,
                           transfer::BlockingRunner runBlocking = {}) {
    std::filesystem::create_directories(paths.uploads);
    config.load();
    transfer::EndpointServices services{
        db, protection, probe, monitor, capture.log(), clock, paths,
        [this](std::span<std::uint8_t> out) {
          std::lock_guard lock(randomMutex_);
          for (auto& b : out) b = static_cast<std::uint8_t>(++randomCounter_);
        },
        maxBodyBytes, std::move(runBlocking),
        [this](int dirFd, const char* name, int flags) {
          std::lock_guard lock(openMutex_);
          if (openFailure_ != 0) {
            errno = openFailure_;
            return -1;
          }
          return ::openat(dirFd, name, flags);
        }};
    services.resumable = &resumable;
    services.tusMaxPerAddress = tusMaxPerAddress;
    tokenGate = services.tokenGate;
    tus = std::make_unique<transfer::TusEndpoint>(services);
    endpoints = std::make_unique<transfer::TransferEndpoints>(std::move(services));
    routes.add("/upload", [this](http::Exchange& ex) { return endpoints->uploadHandler(ex); });
    routes.add("/upload/tus", [this](http::Exchange& ex) { return tus->handle(ex); });
    routes.addPrefix("/upload/tus/", [this](http::Exchange& ex) { return tus->handle(ex); });
    routes.add("/download", [this](http::Exchange& ex) { return endpoints->downloadHandler(ex); });
    routes.add("/version", transfer::versionHandler);
    http::ServerOptions options;
    options.port = "0";
    if (tls)
      options.tls = http::TlsSettings{std::make_shared<http::FixedCertificateSource>(selfSigned(dir, "endpoints")),
                                      {"h2", "http/1.1"}};
    server = std::make_unique<http::Server>(io, options, [this](http::Exchange& ex) { return routes(ex); },
                                            protection.connections.admission());
    if (auto listened = server->listen(); !listened) throw std::runtime_error(listened.error().message());
    server->start();
    thread = std::thread([this] { io.run(); });
  }
  ~EndpointFixture() {
    server->stop(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    io.stop();
    thread.join();
  }

  int port() const { return server->boundPort(); }
  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(server->boundPort()) + pathAndQuery;
  }
  CommandResult curl(std::vector<std::string> args) const {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv);
  }
  // Status code and body of a request.
  std::pair<int, std::string> request(std::vector<std::string> args) const {
    std::vector<std::string> argv{"-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = curl(argv).out;
    const auto nl = out.rfind('\n');
    return {std::stoi("0" + out.substr(nl + 1)), out.substr(0, nl)};
  }
  std::pair<int, std::string> upload(const std::string& token, const std::filesystem::path& file,
                                     std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"-F", "token=" + token, "-F", "myFile=@" + file.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url("/upload"));
    return request(args);
  }
  std::filesystem::path payload(const std::string& name, std::size_t size) const {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    const auto p = dir / name;
    writeFile(p, bytes);
    return p;
  }
  void setDisk(std::uint64_t total, std::uint64_t available) {
    std::lock_guard lock(diskMutex_);
    disk_ = storage::DiskSpace{total, available, available};
    clock.advance(std::chrono::seconds(11));  // past the probe's cache
  }
  // A drive whose free space shrinks by what the upload directory holds, as a real one does.
  void setDiskShrinkingWithUploads(std::uint64_t total, std::uint64_t available) {
    std::lock_guard lock(diskMutex_);
    disk_ = storage::DiskSpace{total, available, available};
    shrinking_ = true;
    clock.advance(std::chrono::seconds(11));
  }
  // Every later open of a payload fails with this errno (0: opens work again).
  void failPayloadOpens(int error) {
    std::lock_guard lock(openMutex_);
    openFailure_ = error;
  }
  // The server consumes a transfer after the last byte has left, so the client can finish first.
  bool eventually(const std::function<bool()>& condition) const {
    return qs::testing::eventually(condition, std::chrono::seconds(5), std::chrono::milliseconds(10));
  }
  bool transferGone(const std::string& token) {
    return eventually([&] { return db.table().lock()->count(token) == 0; });
  }
  std::vector<std::string> storedFiles() const {
    std::vector<std::string> names;
    std::error_code ec;  // no upload directory: no files
    for (const auto& e : std::filesystem::directory_iterator(paths.uploads, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  FakeClock clock;
  Paths paths = Paths::under(dir.path());
  ConfigStore config{paths.config};
  LogCapture capture{config, clock};
  FaultySnapshotFiles dbFiles;  // the database's writes, where a test puts failures in
  transfer::TransferDB db{paths, capture.log(), systemClock(), dbFiles};
  protection::Protection protection{config, clock, capture.log(), [](std::function<void()> job) { job(); }};
  storage::DiskProbe probe{clock, [this](const std::filesystem::path&) -> Result<storage::DiskSpace> {
                             std::lock_guard lock(diskMutex_);
                             if (!shrinking_) return disk_;
                             std::uint64_t used = 0;
                             std::error_code ec;
                             for (const auto& e : std::filesystem::directory_iterator(paths.uploads, ec))
                               if (e.is_regular_file(ec)) used += e.file_size(ec);
                             const std::uint64_t left = disk_.available > used ? disk_.available - used : 0;
                             return storage::DiskSpace{disk_.total, left, left};
                           }};
  storage::StorageMonitor monitor{probe, paths.uploads, clock, capture.log()};
  transfer::ResumableUploads resumable{transfer::ResumableUploads::stateFileBeside(paths.database), paths.uploads,
                                       capture.log()};
  std::shared_ptr<transfer::TokenGate> tokenGate;  // the endpoints'
  std::unique_ptr<transfer::TransferEndpoints> endpoints;
  std::unique_ptr<transfer::TusEndpoint> tus;
  http::Router routes;
  boost::asio::io_context io;
  std::unique_ptr<http::Server> server;
  std::thread thread;

 private:
  std::mutex diskMutex_;
  storage::DiskSpace disk_{100ULL << 30, 50ULL << 30, 50ULL << 30};
  bool shrinking_ = false;
  std::mutex openMutex_;
  int openFailure_ = 0;
  std::mutex randomMutex_;
  std::uint8_t randomCounter_ = 0;
};

}  // namespace qs::testing
