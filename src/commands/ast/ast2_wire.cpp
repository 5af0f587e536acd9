/*
 * Turns a session's settings and audio into request bytes, and response bytes into a checked
 * message. Requests are built as protobuf objects and then serialised. Responses are first walked
 * by a hand-written checker driven by field tables, and are parsed by protobuf after that walk
 * succeeds. The walk exists for its error texts, which name the message and field at fault, and
 * for being strict about wire types and UTF-8. It copies no values and keeps no state between
 * calls.
 */
#include "commands/ast/ast2_wire.h"

#include <limits>

#include "commands/ast/ast2_config_checks.h"
#include "lib/utf8.h"

namespace kestrel {

ast2::Ast2Request build_ast2_request(const DoubaoAst2StartConfig& config,
                                     std::string_view resource_id, std::string_view connect_id,
                                     std::string_view provider_session_id, int event_code,
                                     std::optional<std::span<const std::uint8_t>> pcm,
                                     std::int32_t sequence) {
  ast2::Ast2Request request;
  // The metadata, user, audio formats and languages are filled in for every event, whether or not
  // it carries audio.
  auto* meta = request.mutable_request_meta();
  meta->set_resource_id(std::string(resource_id));
  meta->set_connect_id(std::string(connect_id));
  meta->set_session_id(std::string(provider_session_id));
  meta->set_sequence(sequence);

  request.set_event(event_code);

  auto* user = request.mutable_user();
  user->set_user_id(std::string(Ast2ClientIdentity::kUserId));
  user->set_device_id(std::string(Ast2ClientIdentity::kDeviceId));
  user->set_platform(std::string(Ast2ClientIdentity::kPlatform));
  user->set_app_name(std::string(Ast2ClientIdentity::kAppName));
  user->set_app_version(std::string(Ast2ClientIdentity::kAppVersion));

  // Trimmed once and used in both the audio and the request sections, so the two always agree.
  const std::string source_language = trimmed(config.sourceLanguage);
  const std::string target_language = trimmed(config.targetLanguage);

  auto* source = request.mutable_source_audio();
  source->set_format("wav");
  source->set_language(source_language);
  source->set_rate(16000);
  source->set_bits(16);
  source->set_channel(1);
  // Absent and empty audio are treated alike: the field stays unset.
  if (pcm && !pcm->empty()) source->set_binary_data(pcm->data(), pcm->size());

  auto* target = request.mutable_target_audio();
  target->set_format(ast2_target_audio_format(config));
  target->set_language(target_language);
  target->set_rate(static_cast<std::int32_t>(ast2_target_audio_rate(config)));
  target->set_bits(static_cast<std::int32_t>(ast2_target_audio_bits(config)));
  target->set_channel(1);

  auto* params = request.mutable_request();
  params->set_mode(ast2_effective_mode(config));
  params->set_source_language(source_language);
  params->set_target_language(target_language);
  if (auto speaker = ast2_speaker(config)) params->set_speaker_id(*speaker);

  request.set_request_flag(false);
  return request;
}

Result<std::string> encode_ast2_request(const ast2::Ast2Request& request) {
  const std::size_t size = request.ByteSizeLong();
  // Protobuf takes the size as an int, so a larger request is refused before the cast below could
  // change its value.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail("AST2_PROTO_ENCODE_FAILED|request of " + std::to_string(size) +
                " bytes is larger than a message may be");
  }
  // Sized exactly, so the request is serialised straight into the string that is returned.
  std::string out(size, '\0');
  if (!request.SerializeToArray(out.data(), static_cast<int>(size))) {
    return fail("AST2_PROTO_ENCODE_FAILED|buffer of " + std::to_string(size) +
                " bytes could not hold the request");
  }
  return out;
}

namespace {

enum class FieldKind { kVarint, kFixed32, kBytes, kText, kMessage };

struct MessageSpec;
// The message pointer must be set for every kMessage field, because the checker follows it without
// a null test. Other kinds leave it null.
struct FieldSpec {
  std::uint32_t number;
  std::string_view name;
  FieldKind kind;
  const MessageSpec* message = nullptr;
};
struct MessageSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
};

// Declared ahead of their definitions because the field tables below take their addresses, while
// the definitions in turn refer to those tables.
extern const MessageSpec kTranslateResponseSpec;
extern const MessageSpec kResponseMetaSpec;
extern const MessageSpec kBillingSpec;
extern const MessageSpec kBillingItemSpec;

constexpr FieldSpec kBillingItemFields[] = {
    {1, "unit", FieldKind::kText},
    {2, "quantity", FieldKind::kFixed32},
};
constexpr FieldSpec kBillingFields[] = {
    {1, "items", FieldKind::kMessage, &kBillingItemSpec},
    {2, "duration_msec", FieldKind::kVarint},
    {3, "word_count", FieldKind::kVarint},
};
constexpr FieldSpec kResponseMetaFields[] = {
    {1, "session_id", FieldKind::kText},
    {2, "sequence", FieldKind::kVarint},
    {3, "status_code", FieldKind::kVarint},
    {4, "message", FieldKind::kText},
    {5, "billing", FieldKind::kMessage, &kBillingSpec},
};
// A field number absent from its table is skipped as unknown, so its wire type and text go
// unchecked here. A new field in the schema needs a row to be checked by the walk.
constexpr FieldSpec kTranslateResponseFields[] = {
    {1, "response_meta", FieldKind::kMessage, &kResponseMetaSpec},
    {2, "event", FieldKind::kVarint},
    {3, "data", FieldKind::kBytes},
    {4, "text", FieldKind::kText},
    {5, "start_time", FieldKind::kVarint},
    {6, "end_time", FieldKind::kVarint},
    {7, "spk_chg", FieldKind::kVarint},
    {8, "muted_duration_ms", FieldKind::kVarint},
};

const MessageSpec kTranslateResponseSpec{"TranslateResponse", kTranslateResponseFields};
const MessageSpec kResponseMetaSpec{"ResponseMeta", kResponseMetaFields};
const MessageSpec kBillingSpec{"Billing", kBillingFields};
const MessageSpec kBillingItemSpec{"BillingItem", kBillingItemFields};

// The outermost message counts as level 1, so 100 levels pass and the 101st fails. This bounds the
// recursion that nested input can cause.
constexpr int kMaxDepth = 100;

int wire_type_of(FieldKind kind) {
  switch (kind) {
    case FieldKind::kVarint:
      return 0;
    case FieldKind::kFixed32:
      return 5;
    default:
      // Bytes, text and nested messages share the length-prefixed form.
      return 2;
  }
}

// A cursor over bytes it does not own. The position never passes the end as long as callers of
// take check the length first; skip checks it itself.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : data_(bytes) {}

  bool done() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }

  // Each byte gives seven bits, lowest group first, and a set top bit means that more follow. The
  // bytes AC 02 give 44 + (2 << 7) = 300. At most ten bytes are read, and the tenth may add just
  // one bit.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= data_.size()) return false;
      auto byte = static_cast<std::uint8_t>(data_[pos_++]);
      if (shift == 63 && byte > 1) return false;  // more than 64 bits
      out |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  }
  bool skip(std::size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }
  // Unlike skip, this does not compare n with what remains.
  std::string_view take(std::size_t n) {
    auto out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

std::string where(const MessageSpec& spec, std::string_view field) {
  return std::string(spec.name) + "." + std::string(field);
}

std::string unknown_field(const MessageSpec& spec, std::uint64_t number) {
  return std::string(spec.name) + " field " + std::to_string(number);
}

// Reads one key; `end_group` is set when the key closes a group.
Status read_key(WireReader& in, const MessageSpec& spec, std::uint32_t& number, int& wire_type) {
  std::uint64_t key = 0;
  if (!in.varint(key)) return fail(std::string(spec.name) + ": truncated or overlong field key");
  if (key > std::numeric_limits<std::uint32_t>::max()) {
    return fail(std::string(spec.name) + ": field key above 32 bits");
  }
  // The low three bits are the wire type and the rest is the field number: key 0x22 is 34, which
  // gives field 4 with wire type 2.
  number = static_cast<std::uint32_t>(key >> 3);
  wire_type = static_cast<int>(key & 7);
  if (number == 0) return fail(std::string(spec.name) + ": field number 0");
  if (wire_type == 6 || wire_type == 7) {
    return fail(unknown_field(spec, number) + ": invalid wire type " + std::to_string(wire_type));
  }
  return {};
}

Status skip_value(WireReader& in, const MessageSpec& spec, std::uint32_t number, int wire_type,
                  int depth);

Status skip_group(WireReader& in, const MessageSpec& spec, std::uint32_t group, int depth) {
  // Groups and nested messages share one depth count, so mixing them does not get past the limit.
  if (depth > kMaxDepth) return fail(std::string(spec.name) + ": nested more than 100 levels deep");
  for (;;) {
    if (in.done()) return fail(unknown_field(spec, group) + ": group without its end");
    std::uint32_t number = 0;
    int wire_type = 0;
    if (auto key = read_key(in, spec, number, wire_type); !key) return key;
    // The end key is handled here and not passed on, since skip_value refuses any group end it
    // meets. Its number must match the group that was opened, which also catches groups that
    // overlap.
    if (wire_type == 4) {
      if (number != group)
        return fail(unknown_field(spec, group) + ": group ended by another field");
      return {};
    }
    if (auto skipped = skip_value(in, spec, number, wire_type, depth); !skipped) return skipped;
  }
}

Status skip_value(WireReader& in, const MessageSpec& spec, std::uint32_t number, int wire_type,
                  int depth) {
  switch (wire_type) {
    case 0: {
      std::uint64_t ignored = 0;
      if (!in.varint(ignored)) return fail(unknown_field(spec, number) + ": truncated varint");
      return {};
    }
    case 1:
      if (!in.skip(8)) return fail(unknown_field(spec, number) + ": truncated 64-bit value");
      return {};
    case 2: {
      std::uint64_t length = 0;
      if (!in.varint(length)) return fail(unknown_field(spec, number) + ": truncated length");
      // Compared while still 64 bits wide, so a huge length is refused before the cast could
      // shorten it.
      if (length > in.remaining()) {
        return fail(unknown_field(spec, number) + ": length runs past the end of the message");
      }
      in.skip(static_cast<std::size_t>(length));
      return {};
    }
    case 3:
      // Each group opened inside another adds a level, which skip_group tests on entry.
      return skip_group(in, spec, number, depth + 1);
    case 4:
      return fail(unknown_field(spec, number) + ": group end without its start");
    case 5:
      if (!in.skip(4)) return fail(unknown_field(spec, number) + ": truncated 32-bit value");
      return {};
    default:
      return fail(unknown_field(spec, number) + ": invalid wire type " + std::to_string(wire_type));
  }
}

// Checks one message and, by recursion, the messages within it. Known fields must have the right
// wire type, while unknown ones need only be well formed. Empty input passes, as a message with no
// fields set, and a repeated field is checked at each occurrence.
Status check_message(std::string_view bytes, const MessageSpec& spec, int depth) {
  if (depth > kMaxDepth) return fail(std::string(spec.name) + ": nested more than 100 levels deep");
  WireReader in(bytes);
  while (!in.done()) {
    std::uint32_t number = 0;
    int wire_type = 0;
    if (auto key = read_key(in, spec, number, wire_type); !key) return key;

    const FieldSpec* field = nullptr;
    for (const auto& candidate : spec.fields) {
      if (candidate.number == number) field = &candidate;
    }
    if (!field) {
      if (auto skipped = skip_value(in, spec, number, wire_type, depth); !skipped) return skipped;
      continue;
    }
    // A known number with another wire type is an error, not an unknown field. Key 0x12 is field 2
    // with wire type 2, so in the outer message it fails, because event requires 0.
    if (wire_type != wire_type_of(field->kind)) {
      return fail(where(spec, field->name) + ": wire type " + std::to_string(wire_type) +
                  " where " + std::to_string(wire_type_of(field->kind)) + " is required");
    }
    switch (field->kind) {
      case FieldKind::kVarint: {
        // Only the encoding is checked; the number itself is not compared with any range.
        std::uint64_t ignored = 0;
        if (!in.varint(ignored)) return fail(where(spec, field->name) + ": truncated varint");
        break;
      }
      case FieldKind::kFixed32:
        if (!in.skip(4)) return fail(where(spec, field->name) + ": truncated 32-bit value");
        break;
      case FieldKind::kBytes:
      case FieldKind::kText:
      case FieldKind::kMessage: {
        std::uint64_t length = 0;
        if (!in.varint(length)) return fail(where(spec, field->name) + ": truncated length");
        // This test is what makes the take below stay within the message.
        if (length > in.remaining()) {
          return fail(where(spec, field->name) + ": length runs past the end of the message");
        }
        std::string_view value = in.take(static_cast<std::size_t>(length));
        // Applies to text alone; a bytes field such as data may hold anything.
        if (field->kind == FieldKind::kText && !utf8::is_valid(value)) {
          return fail(where(spec, field->name) + ": text is not valid UTF-8");
        }
        if (field->kind == FieldKind::kMessage) {
          // The nested check sees just this field's slice, so an inner length cannot reach into
          // the fields that follow.
          if (auto inner = check_message(value, *field->message, depth + 1); !inner) return inner;
        }
        break;
      }
    }
  }
  return {};
}

}  // namespace

Status check_translate_response_wire(std::string_view bytes) {
  return check_message(bytes, kTranslateResponseSpec, 1);
}

Result<ast2::TranslateResponse> decode_translate_response(std::string_view bytes) {
  // Runs before the parse because ParseFromArray answers with a bare bool, while this error says
  // which field is wrong.
  if (auto checked = check_translate_response_wire(bytes); !checked) {
    return std::move(checked).take_error();
  }
  ast2::TranslateResponse response;
  // The size is tested first, so the cast to int is reached only when the value fits.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !response.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail("TranslateResponse: the message could not be parsed");
  }
  return response;
}

}  // namespace kestrel
