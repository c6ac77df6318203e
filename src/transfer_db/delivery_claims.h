#pragma once
// The claims of running full downloads, for a store that one server holds alone: in memory, since the
// process that holds a claim is the one that releases it.
#include <map>
#include <string>

#include "core/guarded.h"

namespace qs::transfer {

class DeliveryClaims {
 public:
  // True when granted: no other download holds the token.
  bool claim(const std::string& token, const std::string& claimant);
  // Ends the claim if claimant holds it; true when it did.
  bool release(const std::string& token, const std::string& claimant);

 private:
  Guarded<std::map<std::string, std::string>> held_;  // token -> claimant
};

}  // namespace qs::transfer
