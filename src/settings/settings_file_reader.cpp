#include "settings/settings_file_reader.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <iterator>
#include <optional>

namespace kestrel {
namespace {

// 1-based line and column of the position after `offset` bytes (columns count characters).
std::string position_of(const std::string& text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// nlohmann's message without its "[json.exception.parse_error.101] parse error at line 1,
// column 2: " prefix.
std::string syntax_message(const std::string& what) {
  auto colon = what.find(": ");
  std::string message = colon == std::string::npos ? what : what.substr(colon + 2);
  if (!message.empty()) message[0] = static_cast<char>(std::tolower(message[0]));
  return message;
}

// The parser reads its input one character at a time through this iterator, so `*consumed` tells
// how far it has read when an event arrives.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** consumed) : at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    *consumed_ = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** consumed_;
};

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Builds the record while the parser reads, and stops it at the first record fault.
class RecordReader : public nlohmann::json_sax<Json> {
 public:
  RecordReader(const std::string& text, const char** consumed) : text_(text), consumed_(consumed) {}

  const std::optional<std::string>& error() const { return error_; }
  const AppSettings& record() const { return record_; }

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool value) override { return scalar(Json(value)); }
  bool number_integer(number_integer_t value) override { return number(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return number(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return number(Json(value)); }
  bool binary(binary_t&) override { return scalar(Json::binary({})); }

  bool string(string_t& value) override {
    if (depth_ != 1) return scalar(Json(value));
    std::optional<std::size_t> slot = top_is_array_ ? element_slot() : field_;
    if (error_) return false;
    if (slot) *field_text(*slot) = value;
    note_end(consumed());
    return true;
  }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    field_.reset();
    for (std::size_t i = 0; i < kAppSettingsFields.size(); ++i) {
      if (kAppSettingsFields[i] != name) continue;
      if (seen_[i]) return stop(fmt::format("duplicate field `{}`", name), consumed());
      seen_[i] = true;
      field_ = i;
    }
    return true;
  }

  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t byte, const std::string&,
                   const nlohmann::detail::exception& e) override {
    return stop(syntax_message(e.what()), byte == 0 ? 1 : byte);
  }

 private:
  std::size_t consumed() const { return static_cast<std::size_t>(*consumed_ - text_.data()); }

  // A number is known to have ended only when the character after it was read.
  bool number(const Json& value) {
    std::size_t end = consumed();
    if (end > 0 && std::string_view("0123456789+-.eE").find(text_[end - 1]) == std::string::npos) {
      --end;
    }
    return scalar(value, end);
  }

  bool scalar(const Json& value) { return scalar(value, consumed()); }

  bool scalar(const Json& value, std::size_t end) {
    if (depth_ == 0) return stop(invalid_type(value, "struct AppSettings"), end);
    if (depth_ == 1) {
      std::optional<std::size_t> slot = top_is_array_ ? element_slot() : field_;
      if (error_) return false;
      if (slot) return stop(invalid_type(value, "a string"), end);
      note_end(end);
    }
    return true;
  }

  bool open(const Json& kind) {
    if (depth_ == 1) {
      std::optional<std::size_t> slot = top_is_array_ ? element_slot() : field_;
      if (error_) return false;
      // The reader rejects the value on seeing its bracket, before reading into it.
      if (slot) return stop(invalid_type(kind, "a string"), consumed() - 1);
    }
    if (depth_ == 0) top_is_array_ = kind.is_array();
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) note_end(consumed());
    if (depth_ != 0) return true;
    if (top_is_array_) {
      if (elements_ < kAppSettingsFields.size()) {
        return stop(fmt::format("invalid length {}, expected struct AppSettings with 7 elements",
                                elements_),
                    consumed());
      }
      return true;
    }
    for (std::size_t i = 0; i < kAppSettingsFields.size(); ++i) {
      if (!seen_[i]) {
        return stop(fmt::format("missing field `{}`", kAppSettingsFields[i]), consumed());
      }
    }
    return true;
  }

  // The field that the next array element fills; past the seventh element, the reading stops
  // where that element begins.
  std::optional<std::size_t> element_slot() {
    if (elements_ < kAppSettingsFields.size()) return elements_++;
    std::size_t start = last_end_;
    while (start < text_.size() && (is_json_blank(text_[start]) || text_[start] == ',')) ++start;
    stop("trailing characters", start + 1);
    return std::nullopt;
  }

  void note_end(std::size_t end) { last_end_ = end; }

  std::string* field_text(std::size_t index) {
    std::string* fields[] = {&record_.workspaceName,          &record_.operatorLabel,
                             &record_.logLevel,               &record_.preferredMicrophone,
                             &record_.preferredMonitorDevice, &record_.preferredCustomerOutput,
                             &record_.notes};
    return fields[index];
  }

  bool stop(std::string message, std::size_t at) {
    if (!error_) error_ = message + position_of(text_, at);
    return false;
  }

  const std::string& text_;
  const char** consumed_;
  AppSettings record_;
  std::optional<std::string> error_;
  int depth_ = 0;
  bool top_is_array_ = false;
  std::array<bool, 7> seen_{};
  std::optional<std::size_t> field_;  // the known field whose value comes next
  std::size_t elements_ = 0;
  std::size_t last_end_ = 0;  // where the last value at the record's own level ended
};

}  // namespace

Result<AppSettings> read_settings_file_text(const std::string& text) {
  // The JSON library would skip a byte-order mark silently; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail("syntax error while parsing value - unexpected byte-order mark; expected value" +
                position_of(text, 1));
  }
  const char* consumed = text.data();
  RecordReader reader(text, &consumed);
  CountingIterator first(text.data(), &consumed), last(text.data() + text.size(), &consumed);
  bool read = Json::sax_parse(first, last, &reader);
  if (reader.error()) return fail(*reader.error());
  if (!read)
    return fail(fmt::format("syntax error while parsing value{}", position_of(text, text.size())));
  return reader.record();
}

}  // namespace kestrel
