#include "llm/reply_json.hpp"

#include <vector>

#include "sql/json/parse.hpp"
#include "sql/json/reader.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::llm {
namespace {

using sql::JsonKind;
using sql::JsonMember;
using sql::JsonValue;

// Builds the tree from the reader's events like the SQL parser's builder,
// except that a number is the slice of source text between its
// value_begin and value_end. Containers are filled in place: an open
// container is the last element of its parent, which gains no sibling until
// it closes, so the pointers on the stack stay valid.
class SourceNumberTree {
 public:
  explicit SourceNumberTree(std::string_view text) : text_(text) {}

  JsonValue root;

  void value_begin(std::size_t pos, int) { begin_ = pos; }
  void value_end(std::size_t pos, int) {
    if (number_pending_) {
      number_pending_ = false;
      emit(JsonValue::number(std::string(text_.substr(begin_, pos - begin_))));
    }
  }
  void null_value() { emit(JsonValue::null()); }
  void bool_value(bool b) { emit(JsonValue::boolean(b)); }
  void number(std::string_view, char, std::string_view) { number_pending_ = true; }
  void string_begin(bool is_key) {
    is_key_ = is_key;
    buf_.clear();
  }
  void string_whole(std::string_view s) {
    buf_.assign(s);
    string_end();
  }
  void string_piece(std::string_view s) { buf_.append(s); }
  void string_code_point(std::uint32_t cp) { sql::append_utf8_code_point(buf_, cp); }
  void string_end() {
    if (is_key_) key_ = std::move(buf_);
    else emit(JsonValue::string(std::move(buf_)));
    buf_ = std::string();
  }
  void array_begin() { open(JsonValue::array()); }
  void object_begin() { open(JsonValue::object()); }
  void array_end() { open_.pop_back(); }
  void object_end() {
    open_.back()->normalize_members();
    open_.pop_back();
  }

 private:
  JsonValue* emit(JsonValue v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    JsonValue* parent = open_.back();
    if (parent->kind() == JsonKind::Array) {
      parent->push(std::move(v));
      return &parent->items().back();
    }
    parent->members().push_back(JsonMember{std::move(key_), std::move(v)});
    return &parent->members().back().value;
  }
  void open(JsonValue container) { open_.push_back(emit(std::move(container))); }

  std::string_view text_;
  std::vector<JsonValue*> open_;
  std::string buf_;
  std::string key_;
  std::size_t begin_ = 0;
  bool number_pending_ = false;
  bool is_key_ = false;
};

}  // namespace

Result<sql::JsonValue, std::string> read_reply_json(std::string_view text) {
  if (!sql::is_valid_utf8(text)) return Err{sql::describe_invalid_utf8(text)};
  SourceNumberTree tree(text);
  auto run = sql::JsonReader<SourceNumberTree>(text, nullptr, tree).run();
  if (!run.ok()) return Err{std::string(run.error().text())};
  return std::move(tree.root);
}

}  // namespace viduvurar::llm
