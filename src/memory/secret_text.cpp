#include "memory/secret_text.hpp"

namespace viduvurar::memory {

void wipe_json(sql::JsonValue& value) noexcept {
  std::vector<sql::JsonValue*> pending{&value};
  while (!pending.empty()) {
    sql::JsonValue* v = pending.back();
    pending.pop_back();
    wipe(v->text());
    for (sql::JsonValue& item : v->items()) pending.push_back(&item);
    for (sql::JsonMember& m : v->members()) {
      wipe(m.key);
      pending.push_back(&m.value);
    }
  }
  value = sql::JsonValue::null();
}

}  // namespace viduvurar::memory
