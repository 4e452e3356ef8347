// Variant: the tagged value of the library's boundary and of database fields.
//
// A Variant is empty (a left-out or unset value), null (SQL NULL), a 16-, 32- or 64-bit integer,
// a double, an exact decimal (as databases return NUMERIC columns, kept as its decimal text), a
// yes/no value, a date, or UTF-8 text. It is a plain value type: copyable, safe to share between
// threads when not modified.
#ifndef TALLYWEAVE_VARIANT_H_
#define TALLYWEAVE_VARIANT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tallyweave/date.h"

namespace tallyweave {

class Variant {
 public:
  enum class Kind { kEmpty, kNull, kInt16, kInt32, kInt64, kDouble, kDecimal, kBool, kDate, kText };

  Variant() = default;
  Variant(int16_t v) : kind_(Kind::kInt16), value_(int64_t{v}) {}
  Variant(int32_t v) : kind_(Kind::kInt32), value_(int64_t{v}) {}
  Variant(int64_t v) : kind_(Kind::kInt64), value_(v) {}
  Variant(double v) : kind_(Kind::kDouble), value_(v) {}
  Variant(bool v) : kind_(Kind::kBool), value_(int64_t{v ? 1 : 0}) {}
  Variant(Date v) : kind_(Kind::kDate), value_(v.serial()) {}
  Variant(std::string v) : kind_(Kind::kText), value_(std::move(v)) {}
  Variant(std::string_view v) : Variant(std::string(v)) {}
  Variant(const char* v) : Variant(std::string(v)) {}

  static Variant Empty() { return Variant(); }
  static Variant Null() {
    Variant v;
    v.kind_ = Kind::kNull;
    return v;
  }
  // An exact decimal number given by its text ("-12.3400").
  static Variant Decimal(std::string text) {
    Variant v(std::move(text));
    v.kind_ = Kind::kDecimal;
    return v;
  }

  Kind kind() const { return kind_; }
  bool is_empty() const { return kind_ == Kind::kEmpty; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_text() const { return kind_ == Kind::kText; }
  bool is_integer() const {
    return kind_ == Kind::kInt16 || kind_ == Kind::kInt32 || kind_ == Kind::kInt64;
  }
  bool is_number() const {
    return is_integer() || kind_ == Kind::kDouble || kind_ == Kind::kDecimal;
  }

  // Accessors for the stored value; each is meaningful only for its own kinds.
  int64_t integer() const { return std::get<int64_t>(value_); }  // integers and yes/no
  double real() const { return std::get<double>(value_); }       // double and date
  bool boolean() const { return std::get<int64_t>(value_) != 0; }
  Date date() const { return Date(std::get<double>(value_)); }
  const std::string& text() const { return std::get<std::string>(value_); }  // text and decimal

  bool operator==(const Variant& other) const = default;

 private:
  Kind kind_ = Kind::kEmpty;
  std::variant<std::monostate, int64_t, double, std::string> value_;
};

}  // namespace tallyweave

#endif  // TALLYWEAVE_VARIANT_H_
