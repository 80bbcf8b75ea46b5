// Error values for the MPEG-2 group encoder.
//
// Every fallible step returns a Status or StatusOr<T>; main() prints the one
// message of the first failure and exits non-zero, so no step writes to
// standard error on its own.
#ifndef STROVAN_ENCODER_STATUS_H_
#define STROVAN_ENCODER_STATUS_H_

#include <optional>
#include <string>
#include <utility>

namespace mpeg2encode {

// Outcome of an operation: success, or failure with one line of text that
// names the file or value at fault (no trailing newline, no program prefix).
class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;

  // Failure described by `message`.
  static Status Error(std::string message) {
    Status status;
    status.message_ = std::move(message);
    return status;
  }

  // True on success.
  bool ok() const { return !message_.has_value(); }

  // The failure text; empty on success.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }

 private:
  std::optional<std::string> message_;
};

// A value of type T, or the Status explaining why there is none.
template <typename T>
class [[nodiscard]] StatusOr {
 public:
  // Holds `value`.
  StatusOr(T value)
      : value_(std::move(value)) {}  // NOLINT: implicit by design.

  // Holds the failure `status`; `status` must not be ok.
  StatusOr(Status status) : status_(std::move(status)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  // The value; only valid when ok().
  T& value() { return *value_; }
  const T& value() const { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace mpeg2encode

#endif  // STROVAN_ENCODER_STATUS_H_
