// A form upload and a resumable creation of one token at once: whichever order their steps take, the token ends
// up either recorded or reserved, never both. The steps are interleaved by holding the requests where the test
// wants them, not by timing.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>

#include "core/format.h"
#include "tus_fixture.h"

namespace qs::testing {
namespace {

namespace asio = boost::asio;

// The blocking jobs of the endpoints on a pool of their own, as the server runs them; the test may hold the next
// job before it runs, which stops its request between the step before and the job.
class HoldingPool {
 public:
  ~HoldingPool() {
    release();
    pool_.join();
  }
  transfer::BlockingRunner runner() {
    return [this](std::function<void()> job) -> asio::awaitable<void> {
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
          [this](auto handler, std::function<void()> work) {
            asio::post(pool_, [this, handler = std::move(handler), work = std::move(work)]() mutable {
              waitIfHeld();
              work();
              const auto executor = asio::get_associated_executor(handler);
              asio::dispatch(executor, std::move(handler));
            });
          },
          asio::use_awaitable, std::move(job));
    };
  }
  void holdNext() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  bool holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void waitIfHeld() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    armed_ = false;
    holding_ = true;
    changed_.wait(lock, [this] { return released_; });
    holding_ = false;
  }

  asio::thread_pool pool_{4};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false, holding_ = false, released_ = false;
};

const std::string kBoundary = "race-boundary";

// A form upload of token whose payload has begun and whose end the test sends.
RawConnection beginFormUpload(int port, const std::string& token, std::size_t payloadBytes) {
  const std::string head = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + token +
                           "\r\n--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"p.bin\"\r\n\r\n";
  const std::string end = "\r\n--" + kBoundary + "--\r\n";
  RawConnection conn(port);
  conn.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
            "\r\nContent-Length: " + std::to_string(head.size() + payloadBytes + end.size()) + "\r\n\r\n" + head +
            std::string(payloadBytes / 2, 'p'));
  return conn;
}
void endFormUpload(RawConnection& conn, std::size_t payloadBytes) {
  conn.send(std::string(payloadBytes - payloadBytes / 2, 'p') + "\r\n--" + kBoundary + "--\r\n");
}

// The token is reserved by the created upload alone, and that upload completes under it.
void expectTheReservationWhole(EndpointFixture& f, TusDriver& tus, const TusAnswer& created) {
  EXPECT_EQ(f.db.table().lock()->count(kTusToken), 0u);
  EXPECT_THAT(f.storedFiles(), ElementsAre("resumable_" + TusDriver::idOf(created) + ".part"));
  EXPECT_EQ(tus.patch(TusDriver::idOf(created), 0, f.payload("ten.bin", 10)).status, 204);
  EXPECT_EQ(f.db.table().lock()->count(kTusToken), 1u);
}

TEST(TusRace, AFormUploadThatCheckedBeforeACreationReservedTheTokenIsRefusedAtItsRecord) {
  HoldingPool pool;
  EndpointFixture f(1 << 20, false, 10, pool.runner());
  TusDriver tus(f);
  constexpr std::size_t kPayload = 64 * 1024;
  RawConnection form = beginFormUpload(f.port(), kTusToken, kPayload);
  // The payload's file exists once the form upload has found the token free.
  ASSERT_TRUE(f.eventually([&] { return !f.storedFiles().empty(); }));

  const TusAnswer created = tus.create(kTusToken, 10);
  ASSERT_EQ(created.status, 201);
  const std::string id = TusDriver::idOf(created);
  endFormUpload(form, kPayload);
  const std::string answer = form.read(10s, "Please try again.\n").data;
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 409 "));
  EXPECT_THAT(f.capture.messages("UPLOAD-WARN"),
              ElementsAre("Conflict: Token toke...6789 already exists for resumable_" + maskToken(id) +
                          " (from 127.0.0.1)"));
  expectTheReservationWhole(f, tus, created);
}

TEST(TusRace, ACreationThatCheckedBeforeAFormUploadRecordedTheTokenKeepsItAndTheRecordIsRefused) {
  HoldingPool pool;
  EndpointFixture f(1 << 20, false, 10, pool.runner());
  TusDriver tus(f);
  // The creation has found the token free and stops before its reservation is made.
  pool.holdNext();
  auto creation = std::async(std::launch::async, [&] { return tus.create(kTusToken, 10); });
  ASSERT_TRUE(f.eventually([&] { return pool.holding(); }));
  EXPECT_TRUE(f.resumable.listAll()->empty());

  // The form upload runs whole meanwhile, its record included.
  const auto [status, body] = f.upload(kTusToken, f.payload("form.bin", 1000));
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body, "Upload failed. Please try again.\n");
  EXPECT_THAT(f.capture.messages("UPLOAD-WARN"),
              ElementsAre("Conflict: Token toke...6789 already exists for resumable_0102...0f10 (from 127.0.0.1)"));

  pool.release();
  const TusAnswer created = creation.get();
  ASSERT_EQ(created.status, 201);
  expectTheReservationWhole(f, tus, created);
}

TEST(TusRace, ACreationAfterAFormUploadRecordedTheTokenTakesBackItsReservation) {
  // The gate orders a creation and a record of one token; a record that slipped in before the creation's turn
  // (between its first check and its reservation) is seen by the check that follows the reservation.
  HoldingPool pool;
  EndpointFixture f(1 << 20, false, 10, pool.runner());
  TusDriver tus(f);
  transfer::FileEntry holder;
  auto formTurn =
      f.tokenGate->enter(kTusToken, transfer::TokenGate::Kind::Record, {"transfer_x", {}, 0, "192.0.2.1"}, holder);
  ASSERT_TRUE(formTurn);
  {
    SCOPED_TRACE("while a record of the token is under way, a creation of it is refused at once");
    const TusAnswer refused = tus.create(kTusToken, 10);
    EXPECT_EQ(refused.status, 409);
    EXPECT_THAT(f.capture.messages("UPLOAD-WARN"),
                ElementsAre("Conflict: Token toke...6789 already exists for transfer_x (from 192.0.2.1)"));
    EXPECT_TRUE(f.resumable.listAll()->empty());
  }
  formTurn.reset();
  f.capture.clear();
  {
    SCOPED_TRACE("a record that lands while the creation makes its reservation undoes the reservation");
    pool.holdNext();
    auto creation = std::async(std::launch::async, [&] { return tus.create(kTusToken, 10); });
    ASSERT_TRUE(f.eventually([&] { return pool.holding(); }));
    // As a record would that entered before the creation's turn: straight into the table.
    f.db.record(kTusToken, {"transfer_y.enc", f.clock.wallNow(), 5, "192.0.2.2"});
    pool.release();
    EXPECT_EQ(creation.get().status, 409);
    EXPECT_THAT(f.capture.messages("UPLOAD-WARN"),
                ElementsAre("Conflict: Token toke...6789 already exists for transfer_y.enc (from 192.0.2.2)"));
    EXPECT_TRUE(f.resumable.listAll()->empty());
    EXPECT_TRUE(f.storedFiles().empty());
  }
}

}  // namespace
}  // namespace qs::testing
