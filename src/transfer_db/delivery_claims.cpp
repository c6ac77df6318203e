#include "transfer_db/delivery_claims.h"

namespace qs::transfer {

bool DeliveryClaims::claim(const std::string& token, const std::string& claimant) {
  return held_.lock()->emplace(token, claimant).second;
}

bool DeliveryClaims::release(const std::string& token, const std::string& claimant) {
  auto held = held_.lock();
  const auto it = held->find(token);
  if (it == held->end() || it->second != claimant) return false;
  held->erase(it);
  return true;
}

}  // namespace qs::transfer
