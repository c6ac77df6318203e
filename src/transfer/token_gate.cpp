#include "transfer/token_gate.h"

namespace qs::transfer {

std::optional<TokenGate::Turn> TokenGate::enter(const std::string& token, Kind kind, const FileEntry& who,
                                                FileEntry& holder) {
  {
    auto slots = slots_.lock();
    const auto [it, fresh] = slots->try_emplace(token, Slot{kind, 0, who});
    if (!fresh && it->second.kind != kind) {
      holder = it->second.first;
      return std::nullopt;
    }
    ++it->second.count;
  }
  return std::optional<Turn>(std::in_place, *this, token);
}

void TokenGate::leave(const std::string& token) {
  auto slots = slots_.lock();
  if (const auto it = slots->find(token); it != slots->end() && --it->second.count == 0) slots->erase(it);
}

}  // namespace qs::transfer
