#include "memory/secret_text.hpp"

namespace viduvurar::memory {

void wipe_json(sql::JsonValue& value) noexcept {
  if (value.items().empty() && value.members().empty()) {
    // A scalar (or an emptied container, as a moved-from document is): its
    // text is all there is to wipe, with no walk to allocate for.
    wipe(value.text());
    if (!value.is_null()) value = sql::JsonValue::null();
    return;
  }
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
