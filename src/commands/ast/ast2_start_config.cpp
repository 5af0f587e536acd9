/*
 * Turns the JSON start configuration into a typed record, accepting either a keyed object or a
 * positional array. Both forms go through read_field, which works on an element's index: kind_of
 * picks the rule for that index and two lookup functions give the member to write. The index is a
 * position in kAst2StartConfigFields, so that array and the three switches here must change
 * together. The first error ends the read and is returned in place of the record.
 */
#include "commands/ast/ast2_start_config.h"

#include "lib/command_args.h"
#include "lib/utf8.h"

namespace kestrel {
namespace {

enum class FieldKind { kText, kOptionalText, kOptionalRate };

// The numbers are positions in kAst2StartConfigFields: 3, 4, 5 and 8 are the required texts, 12 is
// the rate, and what is left falls to optional text. A field inserted in the middle shifts every
// later number.
FieldKind kind_of(std::size_t index) {
  switch (index) {
    case 3:
    case 4:
    case 5:
    case 8:
      return FieldKind::kText;
    case 12:
      return FieldKind::kOptionalRate;
    default:
      return FieldKind::kOptionalText;
  }
}

// Gives a pointer into the caller's record, or nullptr for an index that holds no optional text
// (3, 4, 5, 8, 12). read_field dereferences it unchecked, so every index that kind_of calls
// optional text needs a case here.
std::optional<std::string>* optional_text(DoubaoAst2StartConfig& c, std::size_t index) {
  switch (index) {
    case 0:
      return &c.apiKey;
    case 1:
      return &c.endpoint;
    case 2:
      return &c.resourceId;
    case 6:
      return &c.inputDeviceId;
    case 7:
      return &c.loopbackDeviceId;
    case 9:
      return &c.speakerId;
    case 10:
      return &c.mode;
    case 11:
      return &c.targetAudioFormat;
    default:
      return nullptr;
  }
}

// Must cover exactly the indexes kind_of reports as kText, for the same reason as optional_text.
std::string* required_text(DoubaoAst2StartConfig& c, std::size_t index) {
  switch (index) {
    case 3:
      return &c.route;
    case 4:
      return &c.sourceLanguage;
    case 5:
      return &c.targetLanguage;
    case 8:
      return &c.playbackDeviceId;
    default:
      return nullptr;
  }
}

Status read_field(DoubaoAst2StartConfig& out, std::size_t index, const Json& v) {
  switch (kind_of(index)) {
    case FieldKind::kText:
      if (!v.is_string()) return fail("invalid type: " + json_kind(v) + ", expected a string");
      *required_text(out, index) = v.get<std::string>();
      return {};
    case FieldKind::kOptionalText:
      // Null leaves the member unset, so it reads the same as an absent key. Required texts have
      // no such test and refuse null as a wrong type.
      if (v.is_null()) return {};
      if (!v.is_string()) return fail("invalid type: " + json_kind(v) + ", expected a string");
      *optional_text(out, index) = v.get<std::string>();
      return {};
    case FieldKind::kOptionalRate: {
      if (v.is_null()) return {};
      auto rate = json_to_u32(v);
      if (!rate) return std::move(rate).take_error();
      out.targetAudioRate = *rate;
      return {};
    }
  }
  return {};
}

}  // namespace

Result<DoubaoAst2StartConfig> read_ast2_start_config(const Json& value) {
  DoubaoAst2StartConfig out;
  constexpr std::size_t n = kAst2StartConfigFields.size();
  if (value.is_object()) {
    // Type errors first, then the first missing required field, as a streaming reader reports.
    for (std::size_t i = 0; i < n; ++i) {
      auto it = value.find(kAst2StartConfigFields[i]);
      if (it == value.end()) continue;
      if (auto read = read_field(out, i, *it); !read) return std::move(read).take_error();
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Testing for presence is enough: a required key holding null has already failed in the
      // first pass.
      if (kind_of(i) == FieldKind::kText && !value.contains(kAst2StartConfigFields[i])) {
        return fail("missing field `" + std::string(kAst2StartConfigFields[i]) + "`");
      }
    }
    return out;
  }
  if (value.is_array()) {
    // Types are checked before the length, so [5] reports the number at position 0 rather than the
    // length 1. The bound on n keeps surplus elements from reaching read_field.
    for (std::size_t i = 0; i < value.size() && i < n; ++i) {
      if (auto read = read_field(out, i, value[i]); !read) return std::move(read).take_error();
    }
    // Trailing optional fields cannot be left off in this form; they have to be sent as null.
    if (value.size() < n) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct DoubaoAst2StartConfig with 13 elements");
    }
    if (value.size() > n) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected fewer elements in array");
    }
    return out;
  }
  return fail("invalid type: " + json_kind(value) + ", expected struct DoubaoAst2StartConfig");
}

std::string trimmed(std::string_view text) { return std::string(utf8::trim(text)); }

std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace kestrel
