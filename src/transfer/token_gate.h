#pragma once
// Who is between a check of a token and the change that check allows. A resumable creation checks the
// transfers and then reserves the token; a form upload's record checks the reservations and then records. Two of
// different kinds at once could each pass its check before the other's change, leaving the token both reserved
// and recorded. The gate lets in the creations of a token or its records, never both at once, so whichever comes
// second sees the change of the first. Its lock is held for the table's lookup alone, never across a call.
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "core/guarded.h"
#include "transfer_db/transfer_store.h"

namespace qs::transfer {

class TokenGate {
 public:
  enum class Kind { Creation, Record };

  // The right to be at the token, left when it ends.
  class Turn {
   public:
    Turn(TokenGate& gate, std::string token) : gate_(&gate), token_(std::move(token)) {}
    Turn(Turn&& other) noexcept : gate_(other.gate_), token_(std::move(other.token_)) { other.gate_ = nullptr; }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (gate_) gate_->leave(token_);
    }

   private:
    TokenGate* gate_;
    std::string token_;
  };

  // who: the upload entering, as the conflict line would name it. Refused while the other kind is at the
  // token: then holder is the first of them, and nothing was entered.
  std::optional<Turn> enter(const std::string& token, Kind kind, const FileEntry& who, FileEntry& holder);

 private:
  struct Slot {
    Kind kind;
    std::size_t count;
    FileEntry first;
  };
  void leave(const std::string& token);

  Guarded<std::map<std::string, Slot>> slots_;
};

}  // namespace qs::transfer
