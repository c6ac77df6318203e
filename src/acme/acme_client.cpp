#include "acme/acme_client.h"

namespace qs::acme {
namespace {

class AcmeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "acme"; }
  std::string message(int value) const override {
    switch (static_cast<AcmeErrc>(value)) {
      case AcmeErrc::Transport: return "the ACME server could not be reached";
      case AcmeErrc::BadAnswer: return "the ACME server gave an answer outside the protocol";
      case AcmeErrc::RateLimited: return "the ACME server limits the rate of requests";
      case AcmeErrc::ChallengeInvalid: return "the ACME server could not validate the challenge";
      case AcmeErrc::OrderInvalid: return "the ACME order failed";
      case AcmeErrc::Refused: return "the ACME server refused the request";
      case AcmeErrc::KeyStore: return "the ACME account key could not be read or written";
    }
    return "unknown ACME error";
  }
};

}  // namespace

const std::error_category& acmeCategory() {
  static const AcmeCategory category;
  return category;
}

std::error_code make_error_code(AcmeErrc e) { return {static_cast<int>(e), acmeCategory()}; }

Client::Client(ClientSettings settings) : settings_(std::move(settings)) {}
Client::~Client() = default;

std::variant<Issued, Failure> Client::obtain(const std::string&, ChallengeType, ChallengeResponder&) {
  return Failure{make_error_code(AcmeErrc::Transport), "not implemented yet", std::nullopt};
}

}  // namespace qs::acme
