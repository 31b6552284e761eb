/*
 * Renders a CompletionRequest as one string, appended piece by piece in a fixed order, and hashes
 * the result. The key names are literals already standing in sorted position, so at run time only
 * the tools array is sorted. Messages go through append_message, strings and embedded values
 * through the shared JSON writers, and the temperature through append_canonical_float. Changing a
 * byte written on this path changes the hash of the requests that reach it. json_float32_text
 * stays outside the hash.
 */
#include "llm/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "llm/hex.hpp"
#include "sql/json/render.hpp"
#include "storage/crypto/blake3.hpp"

namespace viduvurar::llm {
namespace {

using sql::write_json_string;
using sql::write_json_value;

// The largest 64-bit value has 20 digits, so the buffer always suffices and the error code needs
// no check.
void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_message(std::string& out, const ChatMessage& m) {
  // The cases rely on the order of alternatives in the body variant: system, user, assistant, then
  // tool. If that order changed, std::get would throw on the mismatch.
  switch (m.body.index()) {
    case 0:
    case 1: {
      const std::string& content = m.body.index() == 0 ? std::get<SystemMessage>(m.body).content
                                                       : std::get<UserMessage>(m.body).content;
      out += "{\"content\":";
      write_json_string(content, out);
      out += m.body.index() == 0 ? ",\"role\":\"system\"}" : ",\"role\":\"user\"}";
      return;
    }
    case 2: {
      const auto& a = std::get<AssistantMessage>(m.body);
      out += "{\"content\":";
      write_json_string(a.content, out);
      // The array is written even without calls, as "tool_calls":[], so the member is always
      // present.
      out += ",\"role\":\"assistant\",\"tool_calls\":[";
      for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
        const ToolCall& c = a.tool_calls[i];
        if (i) out.push_back(',');
        out += "{\"arguments\":";
        write_json_value(c.arguments, out);
        out += ",\"id\":";
        write_json_string(c.id, out);
        out += ",\"name\":";
        write_json_string(c.name, out);
        out.push_back('}');
      }
      out += "]}";
      return;
    }
    default: {
      const auto& t = std::get<ToolMessage>(m.body);
      out += "{\"call_id\":";
      write_json_string(t.call_id, out);
      out += ",\"content\":";
      write_json_string(t.content, out);
      out += t.is_error ? ",\"is_error\":true,\"role\":\"tool\"}" : ",\"is_error\":false,\"role\":\"tool\"}";
      return;
    }
  }
}

}  // namespace

void append_canonical_float(std::string& out, float v) {
  // NaN and infinity give the same text as an unset temperature, so those requests hash alike.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // -0.0 compares equal to 0.0, hence the separate sign test; the two zeros hash differently.
  if (v == 0.0f) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-tripping digits in scientific form: "d[.ddd]e±xx".
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  // A single digit has no point ("7e-01", e is 1). Otherwise the point at index 1 is skipped:
  // 12.25 is "1.225e+01", giving digits "1225" and x = 1.
  if (e > 1) digits.append(sci.substr(2, e - 2));
  // atoi accepts the leading "+", and the copy supplies the terminator that a view lacks.
  const int x = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (std::signbit(v)) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  // 0.001 has digits "1" and x = -3, so two zeros go between the point and the digit.
  if (x >= -6 && x <= -1) {
    out += "0.";
    out.append(static_cast<std::size_t>(-x - 1), '0');
    out += digits;
  } else if (x >= 0 && x <= 12) {
    // All digits lie before the point: 100 has digits "1" and x = 2, so two zeros are added,
    // giving "100.0".
    if (n <= x + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(x + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(x + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(x + 1), std::string::npos);
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    // Writing the exponent again from the integer drops the plus sign and padding: "1e-07" becomes
    // "1e-7".
    out.push_back('e');
    if (x < 0) out.push_back('-');
    append_u64(out, static_cast<std::uint64_t>(x < 0 ? -x : x));
  }
}

std::string json_float32_text(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  // Without a format, to_chars picks the shorter notation, so 1.0f gives "1" here but "1.0" in the
  // canonical text; the two functions are not interchangeable.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string canonical_request_json(const CompletionRequest& request) {
  std::string out;
  out.reserve(256);
  out += "{\"effort\":";
  if (request.effort) {
    out.push_back('"');
    out += effort_name(*request.effort);
    out.push_back('"');
  } else {
    out += "null";
  }
  out += ",\"max_tokens\":";
  if (request.max_tokens) append_u64(out, *request.max_tokens);
  else out += "null";
  out += ",\"messages\":[";
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i) out.push_back(',');
    append_message(out, request.messages[i]);
  }
  out += "],\"output_schema\":";
  if (request.output_schema) write_json_value(*request.output_schema, out);
  else out += "null";
  out += ",\"seed\":";
  if (request.seed) append_u64(out, *request.seed);
  else out += "null";
  out += ",\"stop\":[";
  for (std::size_t i = 0; i < request.stop.size(); ++i) {
    if (i) out.push_back(',');
    write_json_string(request.stop[i], out);
  }
  out += "],\"temperature\":";
  if (request.temperature) append_canonical_float(out, *request.temperature);
  else out += "null";
  out += ",\"tool_choice\":";
  switch (request.tool_choice.kind) {
    case ToolChoice::Kind::Auto: out += "\"auto\""; break;
    case ToolChoice::Kind::Any: out += "\"any\""; break;
    case ToolChoice::Kind::Tool:
      out += "{\"name\":";
      write_json_string(request.tool_choice.name, out);
      out += ",\"type\":\"tool\"}";
      break;
  }
  out += ",\"tools\":[";
  // Sorting pointers leaves the request untouched and copies no specs. Tools with equal names keep
  // their request order, so swapping those can change the hash, while reordering differently named
  // tools cannot.
  std::vector<const ToolSpec*> tools;
  tools.reserve(request.tools.size());
  for (const ToolSpec& t : request.tools) tools.push_back(&t);
  std::stable_sort(tools.begin(), tools.end(), [](const ToolSpec* a, const ToolSpec* b) { return a->name < b->name; });
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"description\":";
    write_json_string(tools[i]->description, out);
    out += ",\"input_schema\":";
    write_json_value(tools[i]->input_schema, out);
    out += ",\"name\":";
    write_json_string(tools[i]->name, out);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

std::string request_hash(std::string_view prefix, const CompletionRequest& request) {
  const std::string text = canonical_request_json(request);
  storage::Blake3 h;
  h.update(prefix);
  // The zero byte marks the end of the prefix. The JSON text escapes control characters, so the
  // last raw zero is always this separator.
  const std::uint8_t zero = 0;
  h.update(std::span<const std::uint8_t>(&zero, 1));
  h.update(std::string_view(text));
  return lower_hex(h.finalize());
}

}  // namespace viduvurar::llm
